#include "cli/commands/answer_command.h"

#include <fstream>
#include <mutex>
#include <tuple>
#include <utility>

#include "brannoc/documents.h"
#include "cli/commands/send_command.h"  // AddListenOption
#include "cli/options/answer_file.h"
#include "cli/options/option_conversions.h"
#include "cli/program/exit_status.h"
#include "cli/program/json_text.h"
#include "cli/program/signal_stop.h"
#include "cli/running/answer_runner.h"
#include "cli/running/modbus_runner.h"
#include "cli/running/tick_report.h"
#include "cli/status/line_watch.h"
#include "cli/status/status_server.h"
#include "platform/file_head.h"

namespace brannoc::cli {
namespace {

using Json = nlohmann::ordered_json;

// Writes requests and replies to the transcript, each with the gap from the line before.
class Transcript {
 public:
  explicit Transcript(const std::string& path) {
    if (path.empty()) return;
    file_.open(FilePath(path), std::ios::binary | std::ios::trunc);
    if (!file_) throw UsageError("cannot write the transcript " + path);
  }
  void Exchange(const ExchangeRecord& record) {
    const bool written = record.write && record.write->failedCall == SerialCall::None;
    Exchange(record.exchange.request + record.requestEnd, record.arrivedAt,
             written ? record.exchange.reply : std::nullopt, record.turnaround);
  }
  void Exchange(const ModbusRecord& record) {
    const bool written = record.write && record.write->failedCall == SerialCall::None;
    Exchange(record.exchange.request, record.arrivedAt,
             written ? std::optional(record.exchange.reply) : std::nullopt, record.turnaround);
  }

 private:
  // The request as it arrived at `arrivedAt`, and the reply written `turnaround` later.
  void Exchange(const std::string& request, std::chrono::system_clock::time_point arrivedAt,
                const std::optional<std::string>& reply,
                std::optional<std::chrono::nanoseconds> turnaround) {
    if (!file_.is_open()) return;
    Add(request, true, arrivedAt);
    if (reply && turnaround)
      Add(*reply, false,
          arrivedAt + std::chrono::duration_cast<std::chrono::system_clock::duration>(*turnaround));
  }

  void Add(std::string_view bytes, bool in, std::chrono::system_clock::time_point at) {
    if (bytes.empty()) return;
    std::optional<std::chrono::nanoseconds> gap;
    if (previous_) gap = std::max<std::chrono::nanoseconds>(at - *previous_, {});
    previous_ = at;
    file_ << JsonText(TranscriptLine(bytes, in, at, gap)) << '\n' << std::flush;
  }
  std::ofstream file_;
  std::optional<std::chrono::system_clock::time_point> previous_;
};

// The rows an answering line has not: it answers rather than replays, and holds its port.
constexpr std::string_view kLeftOut[] = {"replay", "speed", "loop", "hold"};

// The rows that say what a tick sends, which an answering line only ticks with --every.
constexpr std::string_view kTickRows[] = {"message", "file", "template"};

// The line's values, and its tick schedule when it ticks. Throws UsageError.
std::pair<LineValues, std::optional<Schedule>> PlanAnswer(const GivenOptions& given) {
  const std::size_t every = *RowOfKey("every");
  for (std::string_view key : kTickRows) {
    const std::size_t row = *RowOfKey(key);
    if (given[row] && !given[every])
      throw UsageError(
          NeedsWords(OptionName(row, Giver::CommandLine), {OptionName(every, Giver::CommandLine)}));
  }
  LineOptionValues converted = ConvertLineOptions(given, Giver::CommandLine);
  std::optional<Schedule> ticks;
  if (converted.interval) {
    ticks.emplace();
    ticks->interval = *converted.interval;
    ticks->count = converted.count;
  }
  return {std::move(converted.values), ticks};
}

}  // namespace

CLI::App* AddAnswerCommand(CLI::App& app, AnswerOptions& o) {
  CLI::App* command = app.add_subcommand(
      "answer",
      "Answer what arrives on a serial port by the rules of a rules file, as a polled instrument "
      "does; optionally send a message or template every INTERVAL beside it.");
  AddLineOptions(*command, o.line, kLeftOut);
  command->add_option("-r,--rules", o.rules, "The rules file (TOML)")
      ->required()
      ->type_name("FILE")
      ->check(NotEmpty());
  command
      ->add_option("--transcript", o.transcript,
                   "Write each request (direction in) and reply (out) to FILE in the capture "
                   "format")
      ->type_name("FILE")
      ->check(NotEmpty());
  command->add_flag("--json", o.json, "A JSON object per exchange and tick, then a summary");
  AddListenOption(*command, o.listen);
  command->footer(
      "The port is held for the run; a port that fails is opened again. With --every the line "
      "also ticks its message, file or template. SIGHUP reads the rules again, keeping the line's "
      "state. SIGINT or SIGTERM ends the run.\n"
      "The rules language: " +
      std::string(docs::kRulesManual) + docs::kBeside + "\n" + std::string(kExitStatusHelp));
  return command;
}

namespace {

// Serves a Modbus declaration's slaves on the line until SIGINT or SIGTERM.
int RunModbusLine(const AnswerOptions& options, const LineValues& values,
                  modbus::LineDeclaration declaration, Transcript& transcript,
                  serial::SerialApi& api, std::ostream& out, std::ostream& err) {
  IgnoreBrokenPipes();
  const SignalStop signals;
  Watchboard board;
  const auto server = ServeStatusIfAsked(options.listen, board, err);
  if (!server) return kUsageError;
  const std::shared_ptr<LineWatch> watch =
      *server ? board.Add(WatchedAnswering(values.line.portName, values, options.rules, {}))
              : nullptr;
  std::stop_source ending;
  const std::stop_callback onStop(signals.StopToken(), [&ending] { ending.request_stop(); });
  const auto print = [&](const std::string& line) {
    if (WriteFlushed(out, line + "\n") != 0) ending.request_stop();
  };
  ModbusRunner runner(
      values, std::move(declaration),
      [&](const ModbusRecord& record) {
        transcript.Exchange(record);
        if (watch) watch->Exchange(record);
        print(options.json ? JsonText(ModbusJson(record)) : ModbusLineText(record));
      },
      [&err, &watch](const LineEvent& event) {
        if (watch) watch->PortFailing(event.kind == LineEvent::Kind::PortFailed);
        err << "brannoc-cli answer: " << event.text << std::endl;
      },
      api);
  const ModbusReport report = runner.Run(ending.get_token());
  if (watch) watch->Publish();
  print(options.json ? JsonText(ModbusSummaryJson(report)) : ModbusSummaryLine(report));
  return report.replyFailures > 0 ? kSomeFailed : kAllSent;
}

}  // namespace

int RunAnswerCommand(const AnswerOptions& options, serial::SerialApi& api, std::ostream& out,
                     std::ostream& err) {
  LineValues values;
  std::optional<Schedule> ticks;
  std::optional<AnswerFile> file;
  std::optional<Transcript> transcript;
  try {
    std::tie(values, ticks) = PlanAnswer(options.line);
    file = LoadAnswerFile(options.rules);
    if (file->Modbus() && ticks)
      throw UsageError("--every: a Modbus line (" + options.rules + ") answers only");
    transcript.emplace(options.transcript);
  } catch (const Exception& refused) {
    err << WithFullStop(refused.Message()) << std::endl;
    return kUsageError;
  }
  if (const modbus::LineDeclaration* declaration = file->Modbus())
    return RunModbusLine(options, values, *declaration, *transcript, api, out, err);
  answer::Rules rules = std::get<answer::Rules>(std::move(file->contents));
  const OutputMode output = options.json ? OutputMode::Json : OutputMode::Text;

  IgnoreBrokenPipes();
  const SignalStop signals(SignalStop::HangUp::kReloads);
  Watchboard board;
  const auto server = ServeStatusIfAsked(options.listen, board, err);
  if (!server) return kUsageError;
  const std::shared_ptr<LineWatch> watch =
      *server ? board.Add(WatchedAnswering(values.line.portName, values, options.rules, ticks))
              : nullptr;
  std::stop_source ending;
  const std::stop_callback onStop(signals.StopToken(), [&ending] { ending.request_stop(); });
  TickPrinter printer(output, out, [&ending](int) { ending.request_stop(); });
  std::mutex errMutex;
  const bool json = output == OutputMode::Json;
  const auto print = [&](const std::string& line) {
    if (WriteFlushed(out, line + "\n") != 0) ending.request_stop();
  };
  unsigned reloadsSeen = 0;
  AnswerRunner runner(
      values, std::move(rules), ticks,
      [&](const ExchangeRecord& record) {
        if (transcript) transcript->Exchange(record);
        if (watch) watch->Exchange(record);
        print(json ? JsonText(ExchangeJson(record)) : ExchangeLine(record));
      },
      [&printer, &watch](const TickRecord& record) {
        printer.Tick(record);
        if (watch) watch->Record(record);
      },
      [&](const LineEvent& event) {
        if (watch && event.kind != LineEvent::Kind::RulesReloaded)
          watch->PortFailing(event.kind == LineEvent::Kind::PortFailed);
        const std::lock_guard lock(errMutex);
        err << "brannoc-cli answer: " << event.text << std::endl;
      },
      api);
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
  if (watch) watch->Publish();
  print(json ? JsonText(AnswerSummaryJson(report)) : AnswerSummaryLine(report));
  if (printer.OutputError() != 0) return OutputFailed(printer.OutputError(), err);
  return report.replyFailures > 0 || report.ticks.failed > 0 ? kSomeFailed : kAllSent;
}

}  // namespace brannoc::cli
