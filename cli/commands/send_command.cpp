#include "cli/commands/send_command.h"

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "brannoc/documents.h"
#include "cli/options/option_conversions.h"
#include "cli/program/exit_status.h"
#include "cli/program/signal_stop.h"
#include "cli/replay/capture.h"
#include "transmit/line_settings.h"
#include "transmit/message_size.h"

namespace brannoc::cli {
namespace {

using namespace std::chrono;

std::vector<std::string> MessageNames() {
  std::vector<std::string> names;
  for (const SampleMessage& message : SampleMessages()) names.emplace_back(message.name);
  return names;
}

// --for's units, in milliseconds.
const std::map<std::string, double> kDurationUnits = {
    {"ms", 1.0}, {"s", 1e3}, {"m", 60e3}, {"h", 3600e3}};

// A length beyond any schedule (and far from the clock's limit).
constexpr nanoseconds kLongestLength = hours(24 * 365 * 100);

}  // namespace

PortControls PlanControls(const SendOptions& o) {
  PortControls controls;
  controls.hold = o.hold;
  controls.dtrRaised = ModemLineRaised("--dtr", o.dtr);
  controls.rtsRaised = ModemLineRaised("--rts", o.rts);
  if (!o.byteGap.empty()) controls.byteGap = ByteGap(o.byteGap);
  return controls;
}

const char* const kExitStatusHelp =
    "Exit status: 0 every tick that fell due was sent (or skipped), 1 a tick failed, 2 an option\n"
    "was refused (nothing was opened), 3 standard output could not be written (a run ends then).";

void AddListenOption(CLI::App& command, std::optional<ListenAddress>& address) {
  command
      .add_option_function<std::string>(
          "--listen",
          [&address](const std::string& text) {
            auto parsed = ParseListenAddress(text);
            if (const auto* refused = std::get_if<ListenTextError>(&parsed))
              throw CLI::ValidationError("--listen", DescribeListenTextError(text, *refused));
            address = std::get<ListenAddress>(parsed);
          },
          "Serve the lines' status over HTTP on ADDRESS:PORT (a port alone: on 127.0.0.1): / a "
          "page, /metrics for Prometheus, /status.json")
      ->type_name("[ADDRESS:]PORT");
}

void AddLinePortOptions(CLI::App& command, SendOptions& o) {
  command
      .add_option("-p,--port", o.port,
                  "1 to 9 or COM1 to COM9 (on Linux the device BRANNOC_COM<n> names, else "
                  "/dev/ttyS<n-1>), or a device path")
      ->required()
      ->type_name("PORT");
  command.add_option("-b,--baud", o.baud, "Baud rate (default 9600, or the capture's)")
      ->type_name("BAUD");
  command
      .add_option("-f,--frame", o.frame,
                  "Data bits and parity N, O or E; one stop bit (default 8N1, or the capture's)")
      ->type_name("FRAME");
}

void AddLineDriveOptions(CLI::App& command, SendOptions& o) {
  command.add_option("--dtr", o.dtr, "DTR raised (on) or held low (off) while the port is open")
      ->capture_default_str()
      ->type_name("on|off");
  command.add_option("--rts", o.rts, "RTS raised (on) or held low (off) while the port is open")
      ->capture_default_str()
      ->type_name("on|off");
  command
      .add_option("--byte-gap", o.byteGap,
                  "Send a byte at a time, each drained, with at least MS milliseconds (fractions "
                  "allowed) between one byte's end and the next one's start")
      ->type_name("MS");
}

CLI::App* AddSendCommand(CLI::App& app, SendOptions& o) {
  CLI::App* send = app.add_subcommand(
      "send",
      "Send a sample message, or a file's first bytes, to a serial port: once, or every "
      "INTERVAL.");
  AddLinePortOptions(*send, o);
  CLI::Option* message =
      send->add_option("-m,--message", o.message, "Sample message, any case (default Dravel)")
          ->check(CLI::IsMember(MessageNames(), CLI::ignore_case))
          ->type_name("NAME");
  CLI::Option* file = send->add_option("--file", o.file,
                                       "Send the file's first " + std::to_string(MaxMessageSize) +
                                           " bytes instead, read again at every tick");
  file->type_name("PATH")->check(NotEmpty());
  CLI::Option* messageTemplate = send->add_option(
      "-t,--template", o.templateFile,
      std::string("Fill the message template FILE at every tick instead (the language: ") +
          docs::kTemplatesManual + docs::kBeside + ")");
  messageTemplate->type_name("FILE")->check(NotEmpty());
  CLI::Option* replay = send->add_option(
      "--replay", o.replay,
      "Send the messages of a capture (what monitor --json or --capture wrote) instead, each at "
      "its recorded offset from the first");
  replay->type_name("CAPTURE")->check(NotEmpty());
  message->excludes(file);
  message->excludes(messageTemplate);
  file->excludes(messageTemplate);
  for (CLI::Option* source : {message, file, messageTemplate}) replay->excludes(source);
  send->add_option("--speed", o.speed, "With --replay, play the gaps F times as fast: 0.1 to 100")
      ->check(CLI::Range(Replay::kSlowest, Replay::kFastest))
      ->type_name("F")
      ->needs(replay);
  send->add_flag("--loop", o.loop,
                 "With --replay, start again after the last message, the capture's first gap "
                 "later")
      ->needs(replay);
  send->add_option("--fault", o.fault,
                   "With --template, spoil every Nth message: checksum/every=N or "
                   "truncate=K/every=N")
      ->type_name("FAULT")
      ->needs(messageTemplate);
  send->add_option("-e,--every", o.every,
                   "1s, 5s, or milliseconds as the window's interval box takes them (\".\" as "
                   "decimal separator); without it one tick is sent")
      ->type_name("INTERVAL")
      ->check(NotEmpty())
      ->excludes(replay);
  send->add_option("-n,--count", o.count, "End once N ticks have fallen due (skipped included)")
      ->check(WholeNumberAboveZero())
      ->type_name("N");
  send->add_option("--for", o.forMilliseconds, "End after DURATION: 500ms, 10s, 2m, 1h")
      ->transform(CLI::AsNumberWithUnit(kDurationUnits, CLI::AsNumberWithUnit::UNIT_REQUIRED)
                      .description(""))
      // A transform added later runs first: the number is looked for before the unit is read.
      ->transform(NumberBeforeUnit())
      // Longer lengths are taken as kLongestLength.
      ->check(MillisecondsUpTo(std::numeric_limits<double>::infinity()))
      ->type_name("DURATION");
  send->add_flag("--hold", o.hold,
                 "Keep the port open, locked and set up from the first tick to the end of the run");
  AddLineDriveOptions(*send, o);
  CLI::Option* json =
      send->add_flag("--json", o.json, "A JSON object per tick, then one with the summary");
  CLI::Option* quiet = send->add_flag("-q,--quiet", o.quiet, "Print only the summary");
  json->excludes(quiet);
  AddListenOption(*send, o.listen);
  send->footer(
      "Each tick prints its local time and what it did; a summary follows the last one.\n"
      "SIGINT or SIGTERM ends the run after the tick in flight; a second one ends its write.\n" +
      std::string(kExitStatusHelp));
  return send;
}

SendPlan PlanSend(const SendOptions& o) {
  SendPlan plan;
  plan.texts.port = WindowPortText(o.port);
  CaptureSettings recorded;
  if (!o.replay.empty()) {
    auto checked = CheckCaptureFile(o.replay);
    if (const auto* refused = std::get_if<CaptureError>(&checked))
      throw UsageError(DescribeCaptureError(o.replay, *refused));
    recorded = std::get<CaptureFacts>(checked).settings;
    plan.schedule.replay = Replay{.path = o.replay,
                                  .speed = o.speed,
                                  .loop = o.loop,
                                  .facts = std::get<CaptureFacts>(checked)};
  }
  plan.texts.baud = o.baud.value_or(recorded.baud.value_or(plan.texts.baud));
  plan.texts.frame = o.frame.value_or(recorded.frame.value_or(plan.texts.frame));
  ParseLineSettings(plan.texts.port, plan.texts.baud, plan.texts.frame);
  if (!o.templateFile.empty()) {
    plan.texts.templateFile = o.templateFile;
    plan.texts.messageTemplate = LoadTemplate(o.templateFile);
    plan.texts.fault = ParseFaultText(o.fault);
  } else if (!o.file.empty()) {
    plan.texts.format = Special;
    plan.texts.file = o.file;
  } else if (!o.message.empty()) {
    plan.texts.format = MessageFormatIndex(o.message);
  }

  if (o.every.empty() && o.replay.empty()) {
    if (o.count || o.forMilliseconds)
      throw UsageError("--count and --for need --every or --replay: without them one tick is sent");
    plan.schedule.count = 1;
  } else {
    if (!o.every.empty()) {
      plan.interval = milliseconds(EveryInterval(o.every));
      plan.schedule.interval = *plan.interval;
    }
    plan.schedule.count = o.count;
    if (o.forMilliseconds) {
      const double ns =
          std::min(*o.forMilliseconds * 1e6, static_cast<double>(kLongestLength.count()));
      plan.schedule.length = nanoseconds(std::llround(ns));
    }
  }
  plan.texts.controls = PlanControls(o);
  plan.output = o.json ? OutputMode::Json : o.quiet ? OutputMode::Quiet : OutputMode::Text;
  return plan;
}

SentLine SendLine(const SendPlan& plan, std::ostream& out, std::stop_token stop,
                  std::stop_token abandon, LineWatch* watch) {
  // Ends the line when asked to or when its output has gone.
  std::stop_source ending;
  const std::stop_callback onStop(stop, [&ending] { ending.request_stop(); });
  TickPrinter printer(plan.output, out, [&ending](int) { ending.request_stop(); });
  LineRunner runner(plan.texts, plan.schedule, [&printer, watch](const TickRecord& record) {
    printer.Tick(record);
    if (watch) watch->Record(record);
  });
  SentLine sent{.report = runner.Run(ending.get_token(), std::move(abandon)), .outputError = 0};
  if (watch) watch->Publish();
  printer.Summary(sent.report, plan.interval);
  sent.outputError = printer.OutputError();
  return sent;
}

int RunSendCommand(const SendOptions& options, std::ostream& out, std::ostream& err) {
  SendPlan plan;
  try {
    plan = PlanSend(options);
  } catch (const Exception& refused) {
    err << WithFullStop(refused.Message()) << std::endl;
    return kUsageError;
  }
  IgnoreBrokenPipes();
  const SignalStop signals;
  Watchboard board;
  const auto server = ServeStatusIfAsked(options.listen, board, err);
  if (!server) return kUsageError;
  const std::shared_ptr<LineWatch> watch =
      *server ? board.Add(Watched(options.port, plan.texts, plan.schedule.interval)) : nullptr;
  const SentLine sent =
      SendLine(plan, out, signals.StopToken(), signals.AbandonToken(), watch.get());
  if (sent.outputError != 0) return OutputFailed(sent.outputError, err);
  return ExitStatusOf(sent.report);
}

}  // namespace brannoc::cli
