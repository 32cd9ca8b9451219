#include "cli/commands/answer_command.h"

#include <fstream>
#include <mutex>

#include "brannoc/documents.h"
#include "cli/options/option_conversions.h"
#include "cli/program/exit_status.h"
#include "cli/program/signal_stop.h"
#include "cli/running/answer_runner.h"
#include "platform/file_head.h"

namespace brannoc::cli {
namespace {

using Json = nlohmann::ordered_json;

answer::Rules LoadRules(const std::string& path) {
  auto loaded = answer::LoadRulesFile(path);
  if (const auto* refused = std::get_if<answer::RulesError>(&loaded))
    throw UsageError(answer::FormatRulesError(*refused));
  return std::get<answer::Rules>(std::move(loaded));
}

// Writes requests and replies to the transcript, each with the gap from the line before.
class Transcript {
 public:
  explicit Transcript(const std::string& path) {
    if (path.empty()) return;
    file_.open(FilePath(path), std::ios::binary | std::ios::trunc);
    if (!file_) throw UsageError("cannot write the transcript " + path);
  }
  void Exchange(const ExchangeRecord& record) {
    if (!file_.is_open()) return;
    Add(record.exchange.request + record.requestEnd, true, record.arrivedAt);
    if (record.write && record.write->failedCall == SerialCall::None && record.exchange.reply &&
        record.turnaround)
      Add(*record.exchange.reply, false,
          record.arrivedAt +
              std::chrono::duration_cast<std::chrono::system_clock::duration>(*record.turnaround));
  }

 private:
  void Add(std::string_view bytes, bool in, std::chrono::system_clock::time_point at) {
    if (bytes.empty()) return;
    std::optional<std::chrono::nanoseconds> gap;
    if (previous_) gap = std::max<std::chrono::nanoseconds>(at - *previous_, {});
    previous_ = at;
    file_ << TranscriptLine(bytes, in, at, gap).dump(-1, ' ', false, Json::error_handler_t::replace)
          << '\n'
          << std::flush;
  }
  std::ofstream file_;
  std::optional<std::chrono::system_clock::time_point> previous_;
};

}  // namespace

CLI::App* AddAnswerCommand(CLI::App& app, AnswerOptions& o) {
  CLI::App* command = app.add_subcommand(
      "answer",
      "Answer what arrives on a serial port by the rules of a rules file, as a polled instrument "
      "does; optionally send a message or template every INTERVAL beside it.");
  AddLinePortOptions(*command, o.line);
  command->add_option("-r,--rules", o.rules, "The rules file (TOML)")
      ->required()
      ->type_name("FILE")
      ->check(NotEmpty());
  CLI::Option* message =
      command->add_option("-m,--message", o.line.message, "With --every: a sample message to tick")
          ->type_name("NAME");
  CLI::Option* messageTemplate =
      command
          ->add_option("-t,--template", o.line.templateFile,
                       "With --every: fill the message template FILE at every tick")
          ->type_name("FILE")
          ->check(NotEmpty());
  message->excludes(messageTemplate);
  CLI::Option* every =
      command->add_option("-e,--every", o.line.every, "Tick every INTERVAL beside answering")
          ->type_name("INTERVAL")
          ->check(NotEmpty());
  message->needs(every);
  messageTemplate->needs(every);
  command->add_option("-n,--count", o.line.count, "With --every, end once N ticks fell due")
      ->check(WholeNumberAboveZero())
      ->type_name("N")
      ->needs(every);
  AddLineDriveOptions(*command, o.line);
  command
      ->add_option("--transcript", o.transcript,
                   "Write each request (direction in) and reply (out) to FILE in the capture "
                   "format")
      ->type_name("FILE")
      ->check(NotEmpty());
  command->add_flag("--json", o.line.json, "A JSON object per exchange and tick, then a summary");
  command->footer(
      "The port is held for the run; a port that fails is opened again. SIGHUP reads the rules "
      "again, keeping the line's state. SIGINT or SIGTERM ends the run.\n"
      "The rules language: " +
      std::string(docs::kCliManual) + "\n" + std::string(kExitStatusHelp));
  return command;
}

int RunAnswerCommand(const AnswerOptions& options, std::ostream& out, std::ostream& err) {
  SendPlan plan;
  answer::Rules rules;
  std::optional<Transcript> transcript;
  try {
    plan = PlanSend(options.line);
    rules = LoadRules(options.rules);
    transcript.emplace(options.transcript);
  } catch (const Exception& refused) {
    err << WithFullStop(refused.Message()) << std::endl;
    return kUsageError;
  }
  plan.texts.controls.hold = true;
  std::optional<Schedule> ticks;
  if (!options.line.every.empty()) ticks = plan.schedule;

  IgnoreBrokenPipes();
  const SignalStop signals(/*takeReloads=*/true);
  std::stop_source ending;
  const std::stop_callback onStop(signals.StopToken(), [&ending] { ending.request_stop(); });
  TickPrinter printer(plan.output, out, [&ending](int) { ending.request_stop(); });
  std::mutex errMutex;
  const bool json = plan.output == OutputMode::Json;
  const auto print = [&](const std::string& line) {
    if (plan.output != OutputMode::Quiet && WriteFlushed(out, line + "\n") != 0)
      ending.request_stop();
  };
  unsigned reloadsSeen = 0;
  AnswerRunner runner(
      plan.texts, std::move(rules), ticks,
      [&](const ExchangeRecord& record) {
        if (transcript) transcript->Exchange(record);
        print(json ? ExchangeJson(record).dump(-1, ' ', false, Json::error_handler_t::replace)
                   : ExchangeLine(record));
      },
      [&printer](const TickRecord& record) { printer.Tick(record); },
      [&](const LineEvent& event) {
        const std::lock_guard lock(errMutex);
        err << "brannoc-cli answer: " << event.text << std::endl;
      });
  const AnswerReport report = runner.Run(ending.get_token(), [&]() -> std::optional<answer::Rules> {
    if (signals.Reloads() == reloadsSeen) return std::nullopt;
    reloadsSeen = signals.Reloads();
    auto loaded = answer::LoadRulesFile(options.rules);
    if (const auto* refused = std::get_if<answer::RulesError>(&loaded)) {
      err << "brannoc-cli answer: the rules were not reloaded, the old ones stay: "
          << answer::FormatRulesError(*refused) << std::endl;
      return std::nullopt;
    }
    return std::get<answer::Rules>(std::move(loaded));
  });
  print(json ? AnswerSummaryJson(report).dump() : AnswerSummaryLine(report));
  if (plan.output == OutputMode::Quiet) WriteFlushed(out, AnswerSummaryLine(report) + "\n");
  if (printer.OutputError() != 0) return OutputFailed(printer.OutputError(), err);
  return report.replyFailures > 0 || report.ticks.failed > 0 ? kSomeFailed : kAllSent;
}

}  // namespace brannoc::cli
