#include "cli/commands/answer_command.h"

#include <cerrno>
#include <fstream>
#include <functional>
#include <mutex>
#include <tuple>
#include <utility>

#include "brannoc/documents.h"
#include "cli/bench/bench_options.h"
#include "cli/commands/send_command.h"  // AddListenOption
#include "cli/options/answer_file.h"
#include "cli/options/option_conversions.h"
#include "cli/process/exit_status.h"
#include "cli/process/json_text.h"
#include "cli/process/signal_stop.h"
#include "cli/running/answer_runner.h"
#include "cli/running/exchange_report.h"
#include "cli/running/tick_report.h"
#include "cli/status/line_watch.h"
#include "cli/status/status_server.h"
#include "platform/errno_text.h"
#include "platform/file_head.h"
#include "transmit/modbus/protocol.h"

namespace brannoc::cli {
namespace {

using Json = nlohmann::ordered_json;

// Writes requests and replies to the transcript, each with the gap from the line before. The
// first write that fails is kept (Error); nothing is written after it.
class Transcript {
 public:
  explicit Transcript(const std::string& path) : path_(path) {
    if (path.empty()) return;
    file_.open(FilePath(path), std::ios::binary | std::ios::trunc);
    if (!file_) throw UsageError("cannot write the transcript " + path);
  }
  // Records the request as it arrived and the reply when it was written whole.
  void Exchange(const ExchangeRecord& record) {
    if (!file_.is_open() || !error_.empty()) return;
    Add(RequestBytes(record), true, record.arrivedAt);
    const auto reply = ReplyBytes(record);
    if (reply && ReplyWritten(record) && record.turnaround)
      Add(*reply, false,
          record.arrivedAt +
              std::chrono::duration_cast<std::chrono::system_clock::duration>(*record.turnaround));
  }
  // The words of the first write that failed: "cannot write the transcript FILE: why"; empty
  // while every write went out.
  const std::string& Error() const { return error_; }

 private:
  void Add(std::string_view bytes, bool in, std::chrono::system_clock::time_point at) {
    if (bytes.empty() || !error_.empty()) return;
    std::optional<std::chrono::nanoseconds> gap;
    if (previous_) gap = std::max<std::chrono::nanoseconds>(at - *previous_, {});
    previous_ = at;
    errno = 0;
    file_ << JsonText(TranscriptLine(bytes, in, at, gap)) << '\n' << std::flush;
    if (!file_)
      error_ = "cannot write the transcript " + path_ + ": " +
               (errno != 0 ? ErrnoText(errno) : std::string("the write failed"));
  }
  std::string path_;
  std::ofstream file_;
  std::optional<std::chrono::system_clock::time_point> previous_;
  std::string error_;
};

// The row an answering line has not: it always holds its port.
constexpr std::string_view kLeftOut[] = {"hold"};

// The rows that say what a tick sends, which an answering line only ticks with --every.
constexpr std::string_view kTickRows[] = {"message", "file", "template"};

// What the options come to: the line's values, its tick schedule when it ticks, and the name of its
// virtual line when it has one.
struct AnswerPlan {
  LineValues values;
  std::optional<Schedule> ticks;
  std::optional<std::string> virtualLine;
};

// Throws UsageError.
AnswerPlan PlanAnswer(const GivenOptions& given) {
  const std::size_t every = *RowOfKey("every");
  for (std::string_view key : kTickRows) {
    const std::size_t row = *RowOfKey(key);
    if (given[row] && !given[every])
      throw UsageError(
          NeedsWords(OptionName(row, Giver::CommandLine), {OptionName(every, Giver::CommandLine)}));
  }
  LineOptionValues converted = ConvertLineOptions(given, Giver::CommandLine);
  std::optional<Schedule> ticks;
  if (converted.interval || converted.replay) {
    ticks.emplace();
    ticks->interval = converted.interval.value_or(ticks->interval);
    ticks->count = converted.count;
    ticks->replay = std::move(converted.replay);
  }
  return {std::move(converted.values), ticks, std::move(converted.virtualLine)};
}

}  // namespace

CLI::App* AddAnswerCommand(CLI::App& app, AnswerOptions& o) {
  CLI::App* command = app.add_subcommand(
      "answer",
      "Answer what arrives on a serial port by the rules of a rules file, as a polled instrument "
      "does; optionally send a message or template every INTERVAL, or replay a capture, beside "
      "it.");
  AddLineOptions(*command, o.line, kLeftOut);
  AppendToHelp(*command, "--every", "without it (or a replay) the line only answers");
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
  AddBenchOptions(*command, o.bench);
  command->footer(
      "The port is held for the run; a port that fails is opened again. With --every the line "
      "also ticks its message, file or template, and with --replay it sends a capture's messages "
      "at their offsets; ticks that end (--count, a capture without --loop) end the run. SIGHUP "
      "reads the rules (or the Modbus "
      "declaration) again, keeping the state whose rules did not change. SIGINT or SIGTERM ends "
      "the run.\n"
      "The rules language: " +
      std::string(docs::kRulesManual) + docs::kBeside + "\n" + std::string(kExitStatusHelp));
  return command;
}

namespace {

// What an answering line's run has around it, whichever kind it is: the signals (SIGHUP asks for
// the rules to be read again), the status server with the line's account, the stop, and the
// output, which ends the run when it closes.
class AnswerSession {
 public:
  // `kind`: the index in Answers of what the line answers by, which a reload keeps.
  AnswerSession(const AnswerOptions& options, const LineValues& values,
                const std::optional<Schedule>& ticks, std::size_t kind, std::ostream& out,
                std::ostream& err)
      : options_(options),
        kind_(kind),
        out_(out),
        err_(err),
        server_(ServeStatusIfAsked(options.listen, board_, err)) {
    if (server_ && *server_)
      watch_ = board_.Add(WatchedAnswering(values.line.portName, values, options.rules, ticks));
  }

  // Whether the status server started as asked (its refusal is said).
  bool Started() const { return server_.has_value(); }
  std::stop_token Token() const { return ending_.get_token(); }
  // A second SIGINT or SIGTERM: the reply or tick in flight is ended too.
  std::stop_token AbandonToken() const { return signals_.AbandonToken(); }
  void Stop() { ending_.request_stop(); }
  // What the status server shows.
  Watchboard& Board() { return board_; }
  // The line's account on the status server, or null.
  LineWatch* Watch() const { return watch_.get(); }
  bool WantsJson() const { return options_.json; }

  // A line of the run's output. From any thread.
  void Print(const std::string& line) {
    const std::lock_guard lock(outMutex_);
    if (WriteFlushed(out_, line + "\n") != 0) Stop();
  }
  // What the run as a whole says (that it is ready, a control command carried out).
  void Announce(const nlohmann::ordered_json& object, const std::string& words) {
    Print(options_.json ? JsonText(object) : words);
  }
  // Says what the line met, and shows a failing port on the status server.
  void Event(const LineEvent& event) {
    if (watch_ && event.kind != LineEvent::Kind::RulesReloaded)
      watch_->PortFailing(event.kind == LineEvent::Kind::PortFailed);
    Say(event.text);
  }
  // The rules file read again when SIGHUP came since the last call and it still holds answers of
  // the kind it held at the start; nullopt otherwise, with the reason said when it was read and
  // refused.
  std::optional<Answers> Reloaded() {
    if (signals_.Reloads() == reloadsSeen_) return std::nullopt;
    reloadsSeen_ = signals_.Reloads();
    try {
      AnswerFile file = LoadAnswerFile(options_.rules);
      if (file.contents.index() == kind_) return std::move(file.contents);
      Refused(options_.rules + " now holds " +
              (file.Modbus() ? "a Modbus declaration" : "text rules") +
              ": a line's rules keep their kind while it runs");
    } catch (const Exception& refused) {
      Refused(refused.Message());
    }
    return std::nullopt;
  }
  // Says what ended or troubles the run on standard error.
  void Say(const std::string& words) {
    const std::lock_guard lock(errMutex_);
    err_ << "brannoc-cli answer: " << words << std::endl;
  }
  // The run has ended: the status server shows the line's last counts.
  void Finish() {
    if (watch_) watch_->Publish();
  }

 private:
  void Refused(const std::string& why) {
    Say("the rules were not reloaded, the old ones stay: " + why);
  }

  const AnswerOptions& options_;
  const std::size_t kind_;
  std::ostream& out_;
  std::ostream& err_;
  const SignalStop signals_{SignalStop::HangUp::kReloads};
  Watchboard board_;
  std::optional<std::unique_ptr<StatusServer>> server_;
  std::shared_ptr<LineWatch> watch_;
  std::stop_source ending_;
  const std::stop_callback<std::function<void()>> onStop_{signals_.StopToken(),
                                                          [this] { ending_.request_stop(); }};
  std::mutex errMutex_;
  std::mutex outMutex_;
  unsigned reloadsSeen_ = 0;
};

// Answers on the line by its rules or declaration, ticking beside them on `ticks`, until SIGINT or
// SIGTERM, the ticks' end, or a transcript that can no longer be written.
int RunAnswerLine(AnswerSession& session, const LineValues& values, Answers answers,
                  const std::optional<Schedule>& ticks, Transcript& transcript, Bench& bench,
                  const BenchLine& line, std::ostream& out, std::ostream& err) {
  TickPrinter printer(session.WantsJson() ? OutputMode::Json : OutputMode::Text, out,
                      [&session](int) { session.Stop(); });
  bool transcriptFailed = false;
  AnswerRunner runner(
      values, std::move(answers), ticks,
      [&](const ExchangeRecord& record) {
        transcript.Exchange(record);
        if (!transcriptFailed && !transcript.Error().empty()) {
          transcriptFailed = true;
          session.Say(transcript.Error());
          session.Stop();
        }
        if (LineWatch* watch = session.Watch()) watch->Exchange(record);
        line.log->Add(record);
        session.Print(session.WantsJson() ? JsonText(ExchangeJson(record)) : ExchangeLine(record));
      },
      [&](const TickRecord& record) {
        printer.Tick(record);
        if (LineWatch* watch = session.Watch()) watch->Record(record);
      },
      [&session](const LineEvent& event) { session.Event(event); }, bench.Api());
  runner.ControlledBy(line.control);
  if (Announces(bench)) session.Announce(bench.ReadyJson(), bench.ReadyWords());
  const AnswerReport report = runner.Run(session.Token(), session.AbandonToken(),
                                         [&session] { return session.Reloaded(); });
  session.Finish();
  session.Print(session.WantsJson() ? JsonText(AnswerSummaryJson(report))
                                    : AnswerSummaryLine(report));
  if (printer.OutputError() != 0) return OutputFailed(printer.OutputError(), err);
  return transcriptFailed ? kSomeFailed : ExitStatusOf(report);
}

}  // namespace

int RunAnswerCommand(const AnswerOptions& options, serial::SerialApi& api, std::ostream& out,
                     std::ostream& err) {
  AnswerPlan plan;
  std::optional<AnswerFile> file;
  std::optional<Transcript> transcript;
  Bench bench(api, options.bench);
  LineValues& values = plan.values;
  const std::optional<Schedule>& ticks = plan.ticks;
  try {
    plan = PlanAnswer(options.line);
    file = LoadAnswerFile(options.rules);
    if (ticks)
      if (const auto refusal = AnswersOnly(*file, ticks->replay ? "--replay" : "--every"))
        throw UsageError(*refusal);
    if (const auto why = file->Modbus() ? modbus::RtuFrameRefusal(values.line.frame) : std::nullopt)
      throw UsageError("--frame " + FrameName(values.line) + ": a Modbus line (" + options.rules +
                       ") " + *why);
    transcript.emplace(options.transcript);
    if (plan.virtualLine) bench.PutOnVirtualLine(values, *plan.virtualLine);
  } catch (const Exception& refused) {
    err << WithFullStop(refused.Message()) << std::endl;
    return kUsageError;
  }
  IgnoreBrokenPipes();
  AnswerSession session(options, values, ticks, file->contents.index(), out, err);
  if (!session.Started()) return kUsageError;
  bench.CountOn(&session.Board());
  if (const auto refused = bench.StartControl(
          [&session](const nlohmann::ordered_json& event, const std::string& words) {
            session.Announce(event, words);
          })) {
    err << "brannoc-cli answer: " << WithFullStop(*refused) << std::endl;
    return kUsageError;
  }
  const auto line =
      bench.Attach({.name = plan.virtualLine.value_or(values.line.portName),
                    .kind = file->Modbus() ? BenchLineKind::Modbus : BenchLineKind::Rules,
                    .path = values.line.portName,
                    .isVirtual = plan.virtualLine.has_value()});
  const int status = RunAnswerLine(session, values, std::move(file->contents), ticks, *transcript,
                                   bench, *line, out, err);
  bench.StopControl();  // its events are said through the session, which goes first
  return status;
}

}  // namespace brannoc::cli
