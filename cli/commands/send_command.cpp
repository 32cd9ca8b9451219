/*
 * Registers the `send` subcommand's options, turns them into a SendPlan and runs that plan on one
 * line. RunSendCommand sets the order: the plan first, then signals, the status server and the
 * control, and last SendLine, which blocks until the line ends. What is refused along the way
 * gives kUsageError before a tick is sent; afterwards the exit status comes from the output's
 * error or the line's report.
 */
#include "cli/commands/send_command.h"

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "brannoc/documents.h"
#include "cli/bench/bench_options.h"
#include "cli/options/option_conversions.h"
#include "cli/process/exit_status.h"
#include "cli/process/json_text.h"
#include "cli/process/signal_stop.h"
#include "cli/replay/capture.h"
#include "transmit/line_settings.h"
#include "transmit/template/message_size.h"

namespace brannoc::cli {
namespace {

using namespace std::chrono;

// --for's units, in milliseconds.
const std::map<std::string, double> kDurationUnits = {
    {"ms", 1.0}, {"s", 1e3}, {"m", 60e3}, {"h", 3600e3}};

// A length beyond any schedule (and far from the clock's limit).
constexpr nanoseconds kLongestLength = hours(24 * 365 * 100);

// The plan with the output the options ask for.
SendPlan Finished(SendPlan plan, const SendOptions& o) {
  plan.output = o.json ? OutputMode::Json : o.quiet ? OutputMode::Quiet : OutputMode::Text;
  return plan;
}

}  // namespace

void AddListenOption(CLI::App& command, std::optional<ListenAddress>& address) {
  command
      .add_option_function<std::string>(
          "--listen",
          [&address](const std::string& text) {
            // Runs while the command line is parsed, so `address` must outlive the parse, and a
            // refusal ends it like any other bad option.
            auto parsed = ParseListenAddress(text);
            if (const auto* refused = std::get_if<ListenTextError>(&parsed))
              throw CLI::ValidationError("--listen", DescribeListenTextError(text, *refused));
            address = std::get<ListenAddress>(parsed);
          },
          "Serve the lines' status over HTTP on ADDRESS:PORT (a port alone: on 127.0.0.1): / a "
          "page, /metrics for Prometheus, /status.json")
      ->type_name("[ADDRESS:]PORT");
}

CLI::App* AddSendCommand(CLI::App& app, SendOptions& o) {
  CLI::App* send = app.add_subcommand(
      "send",
      "Send a sample message, or a file's first bytes, to a serial port: once, or every "
      "INTERVAL.");
  AddLineOptions(*send, o.line);
  AppendToHelp(*send, "--every", "without it (or a replay) one tick is sent");
  // "2m" passes NumberBeforeUnit, becomes 2 * 60e3 = 120000, and only then meets the check, which
  // therefore sees milliseconds. A bare "10" is refused, as the unit is required.
  send->add_option("--for", o.forMilliseconds, "End after DURATION: 500ms, 10s, 2m, 1h")
      ->transform(CLI::AsNumberWithUnit(kDurationUnits, CLI::AsNumberWithUnit::UNIT_REQUIRED)
                      .description(""))
      // A transform added later runs first: the number is looked for before the unit is read.
      ->transform(NumberBeforeUnit())
      // Longer lengths are taken as kLongestLength.
      ->check(MillisecondsUpTo(std::numeric_limits<double>::infinity()))
      ->type_name("DURATION");
  CLI::Option* json =
      send->add_flag("--json", o.json, "A JSON object per tick, then one with the summary");
  CLI::Option* quiet = send->add_flag("-q,--quiet", o.quiet, "Print only the summary");
  json->excludes(quiet);
  AddListenOption(*send, o.listen);
  AddBenchOptions(*send, o.bench);
  send->footer(
      "Each tick prints its local time and what it did; a summary follows the last one.\n"
      "SIGINT or SIGTERM ends the run after the tick in flight; a second one ends its write.\n" +
      std::string(kExitStatusHelp));
  return send;
}

SendPlan PlanSend(const SendOptions& o) {
  LineOptionValues converted = ConvertLineOptions(o.line, Giver::CommandLine);
  SendPlan plan;
  plan.values = std::move(converted.values);
  plan.virtualLine = std::move(converted.virtualLine);
  plan.schedule.replay = std::move(converted.replay);
  // The replay has just been moved into the plan, so it is looked for there and no longer in
  // `converted`.
  if (!converted.interval && !plan.schedule.replay) {
    if (o.forMilliseconds) throw UsageError(NeedsWords("--for", {"--every", "--replay"}));
    plan.schedule.count = 1;
    return Finished(std::move(plan), o);
  }
  plan.interval = converted.interval;
  // A replay without --every leaves the schedule's own default interval in place.
  if (converted.interval) plan.schedule.interval = *converted.interval;
  plan.schedule.count = converted.count;
  if (o.forMilliseconds) {
    // Capped while still a double, because llround has no defined result beyond its range: 1h is
    // 3.6e6 ms, so 3.6e12 ns, while 1e305ms overflows to infinity here and comes out as
    // kLongestLength, about 3.15e18 ns, which 64 bits hold.
    const double ns =
        std::min(*o.forMilliseconds * 1e6, static_cast<double>(kLongestLength.count()));
    plan.schedule.length = nanoseconds(std::llround(ns));
  }
  return Finished(std::move(plan), o);
}

SentLine SendLine(const SendPlan& plan, serial::SerialApi& api, std::ostream& out,
                  const std::stop_token& stop, const std::stop_token& abandon, LineWatch* watch,
                  std::shared_ptr<LineControl> control) {
  // Ends the line when asked to or when its output has gone.
  std::stop_source ending;
  // If `stop` was already requested, this fires at once and the runner starts with its end asked
  // for. `abandon` is not joined in: it goes to Run separately.
  const std::stop_callback onStop(stop, [&ending] { ending.request_stop(); });
  TickPrinter printer(plan.output, out, [&ending](int) { ending.request_stop(); });
  LineRunner runner(
      plan.values, plan.schedule,
      [&printer, watch](const TickRecord& record) {
        printer.Tick(record);
        if (watch) watch->Record(record);
      },
      api);
  runner.ControlledBy(std::move(control));
  SentLine sent{.report = runner.Run(ending.get_token(), abandon), .outputError = 0};
  if (watch) watch->Publish();
  printer.Summary(sent.report, plan.interval);
  // Read after the summary, since that write may be the first to fail.
  sent.outputError = printer.OutputError();
  return sent;
}

int RunSendCommand(const SendOptions& options, serial::SerialApi& api, std::ostream& out,
                   std::ostream& err) {
  SendPlan plan;
  Bench bench(api, options.bench);
  try {
    plan = PlanSend(options);
    // Works on plan.values, so it comes before anything below reads the port name from there.
    if (plan.virtualLine) bench.PutOnVirtualLine(plan.values, *plan.virtualLine);
  } catch (const Exception& refused) {
    err << WithFullStop(refused.Message()) << std::endl;
    return kUsageError;
  }
  // By default a write to a closed pipe ends the process with SIGPIPE; it has to fail with an
  // error instead for SendLine to stop the line and report it.
  IgnoreBrokenPipes();
  const SignalStop signals;
  Watchboard board;
  // Two levels to tell apart: an empty result is a refusal, while one holding null means no server
  // runs, and then no watch is made for the line.
  const auto server = ServeStatusIfAsked(options.listen, board, err);
  if (!server) return kUsageError;
  std::mutex outMutex;
  // Handed to the bench as well as called below, so the lock keeps two announcements from mixing.
  const auto announce = [&](const nlohmann::ordered_json& object, const std::string& words) {
    const std::lock_guard lock(outMutex);
    if (plan.output != OutputMode::Quiet)
      WriteFlushed(out, (plan.output == OutputMode::Json ? JsonText(object) : words) + "\n");
  };
  bench.CountOn(&board);
  if (const auto refused = bench.StartControl(announce)) {
    err << "brannoc-cli send: " << WithFullStop(*refused) << std::endl;
    return kUsageError;
  }
  const auto line = bench.Attach({.name = plan.virtualLine.value_or(plan.values.line.portName),
                                  .kind = BenchLineKind::Ticks,
                                  .path = plan.values.line.portName,
                                  .isVirtual = plan.virtualLine.has_value()});
  // Said only once the control has started and the line is attached, so a script that waits for
  // these words finds both in place.
  if (Announces(bench)) announce(bench.ReadyJson(), bench.ReadyWords());
  const std::shared_ptr<LineWatch> watch =
      *server ? board.Add(Watched(plan.values.line.portName, plan.values, plan.schedule)) : nullptr;
  // The line goes through the bench's API, not `api` directly. `watch` keeps the LineWatch alive
  // while SendLine uses the bare pointer.
  const SentLine sent = SendLine(plan, bench.Api(), out, signals.StopToken(),
                                 signals.AbandonToken(), watch.get(), line->control);
  // `announce` refers to locals such as outMutex, which are destroyed before `bench`; the control
  // has to stop while they still exist.
  bench.StopControl();
  // Failed output outranks the report: the line may have been stopped because of it.
  if (sent.outputError != 0) return OutputFailed(sent.outputError, err);
  return ExitStatusOf(sent.report);
}

}  // namespace brannoc::cli
