#include "cli/commands/run_command.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cli/commands/send_command.h"  // AddListenOption
#include "cli/options/rig_file.h"
#include "cli/program/exit_status.h"
#include "cli/program/json_text.h"
#include "cli/program/signal_stop.h"
#include "cli/running/answer_runner.h"
#include "cli/running/exchange_report.h"
#include "cli/running/tick_report.h"
#include "cli/service/rig_service.h"
#include "cli/service/service_manager.h"
#include "platform/file_text.h"

namespace brannoc::cli {
namespace {

using namespace std::chrono;

// The ticks and summaries of every line, each a whole line on the shared output: the one thing the
// lines share. Lines are gathered and written out together every kFlushEvery, so that a rig of
// many lines does not pay a write to its log for every tick; whatever is gathered is written when
// the printer goes. Once a write fails nothing more is written, and OutputError tells why. With
// `journal` each line goes to the journal as an entry of its own instead, straight away, and to the
// output only when the journal did not take it.
class RigPrinter {
 public:
  static constexpr milliseconds kFlushEvery{20};

  RigPrinter(bool json, bool journal, std::ostream& out)
      : json_(json),
        journal_(journal),
        out_(out),
        flusher_([this](const std::stop_token& stop) { FlushUntil(stop); }) {}

  void Tick(const std::string& name, const TickRecord& record) {
    std::string line;
    if (!json_) {
      line = ControlsEscaped(name) + ": " +
             TickLine(record, notes_.FirstTime(name, record.outcome.note));
    } else {
      line = JsonText(Named(name, TickJson(record)));
    }
    if (!journal_ || !SendToJournal(TickJournalFields(name, record, line))) Write(line);
  }

  // An answering line's exchange, and what else its port met.
  void Exchange(const std::string& name, const ExchangeRecord& record) {
    Write(json_ ? JsonText(Named(name, ExchangeJson(record)))
                : ControlsEscaped(name) + ": " + ExchangeLine(record));
  }
  void Event(const std::string& name, const LineEvent& event) {
    Write(json_ ? JsonText(Named(name, {{"event", event.text}}))
                : ControlsEscaped(name) + ": " + event.text);
  }
  // The end of an answering line's run.
  void Summary(const std::string& name, const AnswerReport& report) {
    Write(json_ ? JsonText(Named(name, AnswerSummaryJson(report)))
                : ControlsEscaped(name) + ": " + AnswerSummaryLine(report));
  }

  // The errno of the write to the output that failed; 0 while all went out.
  int OutputError() const { return outputError_; }

  // Writes out what is gathered and ends the flushing; nothing is written after.
  void Finish() {
    flusher_.request_stop();
    if (flusher_.joinable()) flusher_.join();
  }

  void Summary(const std::string& name, const LineReport& report,
               std::optional<milliseconds> interval) {
    std::string line;
    if (json_) {
      nlohmann::ordered_json object{{"line", name}};
      object["summary"] = SummaryJson(report, interval)["summary"];
      line = JsonText(object);
    } else {
      line = ControlsEscaped(name) + ": " + SummaryLine(report, interval);
    }
    if (!journal_ || !SendToJournal(SummaryJournalFields(name, report, line))) Write(line);
  }

 private:
  // {"line": name} followed by the members of `object`.
  static nlohmann::ordered_json Named(const std::string& name,
                                      const nlohmann::ordered_json& object) {
    nlohmann::ordered_json named{{"line", name}};
    for (auto item = object.begin(); item != object.end(); ++item) named[item.key()] = item.value();
    return named;
  }

  void Write(const std::string& line) {
    const std::lock_guard lock(mutex_);
    pending_ += line;
    pending_ += '\n';
  }

  void FlushUntil(const std::stop_token& stop) {
    std::string batch;
    for (bool last = false; !last;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, stop, kFlushEvery, [] { return false; });
        last = stop.stop_requested();
        batch.swap(pending_);
      }
      if (batch.empty() || outputError_ != 0) continue;
      outputError_ = WriteFlushed(out_, batch);
      batch.clear();
    }
  }

  bool json_;
  bool journal_;
  std::ostream& out_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::string pending_;
  ShownNotes notes_;  // of every line, each under its line's name
  std::atomic<int> outputError_{0};
  std::jthread flusher_;  // last: it starts once the rest is there
};

// The ticks of every line of a rig, reloads and all, as CountResult counts them.
struct RigTotals {
  std::atomic<std::uint64_t> ticks{0}, sent{0}, skipped{0}, failed{0}, reopened{0};

  void Count(const TickRecord& record) {
    ++ticks;
    CountResult(*this, record.outcome.result);
    if (record.outcome.reopenedAfter) ++reopened;
  }
  LineCounts Now() const {
    return {ticks.load(), sent.load(), skipped.load(), failed.load(), reopened.load()};
  }
};

// What the lines of a rig share: the output, the abandon request, whether any tick failed, the
// totals, and the status server's board (null when nothing listens).
struct RigShared {
  RigPrinter& printer;
  std::stop_token abandon;
  std::atomic<bool>& anyFailed;
  RigTotals& totals;
  Watchboard* board;
  serial::SerialApi& api;
};

// Where new lines wait before they tick: a reload starts its lines held here, so that it is
// applied only once every one of them has a thread, and lets them go once the lines they replace
// have released their ports. Their schedules start when it opens.
class StartGate {
 public:
  // Opens it: every line waiting goes, its schedule starting now.
  void Open() {
    {
      const std::lock_guard lock(mutex_);
      openedAt_ = steady_clock::now();
    }
    opened_.notify_all();
  }
  // When it opened, after waiting for that; nullopt when `stop` came first.
  std::optional<steady_clock::time_point> Wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, std::move(stop), [this] { return openedAt_.has_value(); });
    return openedAt_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any opened_;
  std::optional<steady_clock::time_point> openedAt_;
};

// One line of the rig on a thread of its own, from construction until it is destroyed, which stops
// it after its tick or reply in flight, waits for it to release its port and takes it off the
// board. A line with rules or a Modbus declaration answers what arrives (AnswerRunner), and ticks
// beside that when it has an interval or a replay; any other ticks (LineRunner). Its first tick
// falls due `offset` after `gate` opens;
// a line stopped before that sends nothing and reports nothing.
class RunningLine {
 public:
  // Throws std::system_error when the system gives no thread for it, leaving nothing behind.
  RunningLine(RigLine config, nanoseconds offset, const std::shared_ptr<StartGate>& gate,
              const RigShared& shared)
      : config_(std::move(config)), board_(shared.board), watch_(Watch()) {
    const auto onTick = [this, shared](const TickRecord& record) {
      shared.totals.Count(record);
      shared.printer.Tick(config_.name, record);
      if (watch_) watch_->Record(record);
    };
    const auto onEvent = [this, shared](const LineEvent& event) {
      shared.printer.Event(config_.name, event);
      if (watch_ && event.kind != LineEvent::Kind::RulesReloaded)
        watch_->PortFailing(event.kind == LineEvent::Kind::PortFailed);
    };
    const auto onExchange = [this, shared](const ExchangeRecord& record) {
      shared.printer.Exchange(config_.name, record);
      if (watch_) watch_->Exchange(record);
    };
    if (config_.answers) {
      answerer_.emplace(config_.values, config_.answers->contents, config_.AnsweringTicks(),
                        onExchange, onTick, onEvent, shared.api);
    } else {
      runner_.emplace(config_.values, config_.MakeSchedule(), onTick, shared.api);
    }
    try {
      thread_ = std::jthread([this, offset, gate, shared](const std::stop_token& stop) {
        const auto opened = gate->Wait(stop);
        if (opened) Run(*opened + offset, stop, shared);
        done_ = true;
      });
    } catch (const std::system_error&) {
      if (board_) board_->Remove(watch_.get());
      throw;
    }
  }
  ~RunningLine() {
    thread_.request_stop();
    thread_.join();
    if (board_) board_->Remove(watch_.get());
  }
  RunningLine(const RunningLine&) = delete;
  RunningLine& operator=(const RunningLine&) = delete;

  const RigLine& Config() const { return config_; }
  bool Done() const { return done_; }
  // Hands the line the rules of `changed`, the same line with other rules of the same kind
  // (RigLine::SameButRules): it takes them up at its next wake-up, keeping the state its rules
  // allow. On the rig's thread, as Config is read.
  void TakeRules(RigLine changed) {
    {
      const std::lock_guard lock(freshMutex_);
      fresh_ = changed.answers;
    }
    config_.rulesText = std::move(changed.rulesText);
    config_.answers = std::move(changed.answers);
  }
  void RequestStop() { thread_.request_stop(); }
  // LineRunner::Awake (or AnswerRunner's) of the line.
  bool Awake(steady_clock::time_point now, nanoseconds grace) const {
    return answerer_ ? answerer_->Awake(now, grace) : runner_->Awake(now, grace);
  }

 private:
  // The line's account on the board, when a status server shows it.
  std::shared_ptr<LineWatch> Watch() const {
    if (!board_) return nullptr;
    if (config_.answers)
      return board_->Add(WatchedAnswering(config_.name, config_.values, config_.rulesFile,
                                          config_.AnsweringTicks()));
    return board_->Add(Watched(config_.name, config_.values, config_.MakeSchedule()));
  }

  void Run(steady_clock::time_point start, const std::stop_token& stop, const RigShared& shared) {
    bool failed = false;
    if (answerer_) {
      answerer_->StartAt(start);
      const AnswerReport report = answerer_->Run(stop, shared.abandon, [this] {
        const auto fresh = FreshRules();
        return fresh ? std::optional<Answers>(fresh->contents) : std::nullopt;
      });
      shared.printer.Summary(config_.name, report);
      failed = ExitStatusOf(report) != kAllSent;
    } else {
      runner_->StartAt(start);
      const LineReport report = runner_->Run(stop, shared.abandon);
      shared.printer.Summary(config_.name, report, config_.interval);
      failed = ExitStatusOf(report) != kAllSent;
    }
    if (watch_) watch_->Publish();
    if (failed) shared.anyFailed = true;
  }

  // The rules handed over by TakeRules and not yet taken up, taken once.
  std::shared_ptr<const AnswerFile> FreshRules() {
    const std::lock_guard lock(freshMutex_);
    return std::exchange(fresh_, nullptr);
  }

  RigLine config_;  // on the line's thread, only its name and values are read
  std::mutex freshMutex_;
  std::shared_ptr<const AnswerFile> fresh_;
  Watchboard* board_;
  std::shared_ptr<LineWatch> watch_;
  std::optional<LineRunner> runner_;
  std::optional<AnswerRunner> answerer_;
  std::atomic<bool> done_{false};
  std::jthread thread_;  // started last, once the rest is there
};

using Lines = std::vector<std::unique_ptr<RunningLine>>;

// A line that could not start: the system gave no thread for it.
struct StartRefusal {
  std::string name;
  std::error_code error;
};

// "line "scale-1" cannot start: the system gives no more threads (Resource temporarily
// unavailable)", the name's control characters escaped.
std::string DescribeStartRefusal(const StartRefusal& refusal) {
  return "line \"" + ControlsEscaped(refusal.name) +
         "\" cannot start: the system gives no more threads (" + refusal.error.message() + ")";
}

// Starts `configs`, each on its own thread held at `gate`, appending them to `lines`; returns the
// ones that could not start, in their order. They do not all tick at the same instant: line i of
// n first falls due i/n of its own interval after the gate opens, so that their ticks spread
// evenly over the interval instead of queuing for the processors at once, which would make each
// line's period wander by the time the others take. A line's period is its own either way. A
// replay line has no interval: it starts as the gate opens, its messages at the capture's offsets.
std::vector<StartRefusal> StartLines(std::vector<RigLine> configs, Lines& lines,
                                     const std::shared_ptr<StartGate>& gate,
                                     const RigShared& shared) {
  std::vector<StartRefusal> refused;
  const auto count = static_cast<std::int64_t>(configs.size());
  for (std::int64_t i = 0; i < count; ++i) {
    RigLine& config = configs[static_cast<std::size_t>(i)];
    const auto offset =
        duration_cast<nanoseconds>(config.interval.value_or(milliseconds(0))) * i / count;
    std::string name = config.name;
    try {
      lines.push_back(std::make_unique<RunningLine>(std::move(config), offset, gate, shared));
    } catch (const std::system_error& error) {
      refused.push_back({std::move(name), error.code()});
    }
  }
  return refused;
}

std::variant<Rig, FileError> ReadRig(const std::string& path) {
  const FileText file = ReadTextFile(path);
  if (!file.bytes) return FileError{0, "cannot read the rig file: " + file.error};
  return ParseRig(*file.bytes);
}

// What a reload does to the running lines.
struct Reload {
  Lines kept;                     // running with the same settings and schedule as read again
  Lines stopping;                 // removed or changed
  std::vector<RigLine> starting;  // added or changed
  // Kept lines whose rules alone changed, each with the line as read again: they take the new
  // rules up as they run once the reload is applied.
  std::vector<std::pair<RunningLine*, RigLine>> newRules;
};

// Sorts the running `lines` (taken over) against the `rig` read again.
Reload Reconcile(Lines& lines, Rig rig) {
  Reload reload;
  std::vector<bool> matched(rig.lines.size(), false);
  for (auto& running : lines) {
    bool keep = false;
    for (std::size_t i = 0; i < rig.lines.size() && !keep; ++i) {
      if (running->Config().SameAs(rig.lines[i])) {
        keep = matched[i] = true;
      } else if (running->Config().SameButRules(rig.lines[i])) {
        keep = matched[i] = true;
        reload.newRules.emplace_back(running.get(), std::move(rig.lines[i]));
      }
    }
    (keep ? reload.kept : reload.stopping).push_back(std::move(running));
  }
  lines.clear();
  for (std::size_t i = 0; i < rig.lines.size(); ++i)
    if (!matched[i]) reload.starting.push_back(std::move(rig.lines[i]));
  return reload;
}

// How late a line's thread may wake up for its tick before the rig counts as wedged: far more than
// a loaded machine delays a thread, far less than a watchdog's usual time.
constexpr seconds kLateWakeUp{10};

// The rig's pulse in `phase` with its `lines` running.
RigPulse PulseOf(RigPhase phase, const Lines& lines, const RigTotals& totals) {
  RigPulse pulse{.phase = phase, .lines = lines.size(), .totals = totals.Now(), .linesAwake = true};
  const steady_clock::time_point now = steady_clock::now();
  for (const auto& line : lines)
    pulse.linesAwake = pulse.linesAwake && line->Awake(now, kLateWakeUp);
  return pulse;
}

// --check: the rig file read and converted as at the start, nothing opened.
int CheckRig(const std::string& path, std::ostream& out, std::ostream& err) {
  auto parsed = ReadRig(path);
  if (const auto* refused = std::get_if<FileError>(&parsed)) {
    err << FileRefusal(path, *refused) << std::endl;
    return kUsageError;
  }
  const std::size_t count = std::get<Rig>(parsed).lines.size();
  out << path << ": " << count << (count == 1 ? " line" : " lines") << std::endl;
  return kAllSent;
}

// Stops every line in `stopping` at once, then waits for them all: one slow write does not hold
// up the stop requests of the others.
void StopAll(Lines& stopping) {
  for (const auto& line : stopping) line->RequestStop();
  stopping.clear();
}

}  // namespace

CLI::App* AddRunCommand(CLI::App& app, RunOptions& o) {
  CLI::App* run =
      app.add_subcommand("run", "Feed every line of a rig file at once, each on its own schedule.");
  run->add_option("rig", o.rigFile, "The rig file (TOML): a [[line]] table per serial line")
      ->required()
      ->type_name("RIG.toml");
  run->add_flag("--json", o.json,
                "A JSON object per tick, with \"line\" naming its line, then one per summary");
  run->add_flag("--check", o.check,
                "Only read the rig file as a run would (captures too) and say what is wrong; "
                "opens no port");
  AddListenOption(*run, o.listen);
  run->footer(
      "Each tick prints its line's name, its local time and what it did; each line's summary\n"
      "follows its last tick. SIGINT or SIGTERM ends every line after its tick in flight; a\n"
      "second one ends their writes. SIGHUP reads the rig file again: added lines start,\n"
      "removed ones stop, changed ones restart, the others keep their schedule.\n" +
      std::string(kExitStatusHelp));
  return run;
}

int RunRig(const RunOptions& options, const RigControl& control, serial::SerialApi& api,
           std::ostream& out, std::ostream& err) {
  if (options.check) return CheckRig(options.rigFile, out, err);
  auto parsed = ReadRig(options.rigFile);
  if (const auto* refused = std::get_if<FileError>(&parsed)) {
    err << FileRefusal(options.rigFile, *refused) << std::endl;
    return kUsageError;
  }
  Rig& rig = std::get<Rig>(parsed);
  Watchboard board;
  const auto server = ServeStatusIfAsked(options.listen ? options.listen : rig.listen, board, err);
  if (!server) return kUsageError;
  RigPrinter printer(options.json, control.journal, out);
  std::atomic<bool> anyFailed{false};
  RigTotals totals;
  const RigShared shared{printer, control.abandon, anyFailed, totals, *server ? &board : nullptr,
                         api};
  Lines lines;
  const auto startGate = std::make_shared<StartGate>();
  startGate->Open();
  // A line the system has no thread for is refused; the others run, and the run ends failed.
  for (const StartRefusal& refused : StartLines(std::move(rig.lines), lines, startGate, shared)) {
    err << "brannoc-cli run: " << DescribeStartRefusal(refused)
        << "; the other lines run. Raise the limit on processes (ulimit -u) or run fewer lines."
        << std::endl;
    anyFailed = true;
  }
  control.pulse(PulseOf(RigPhase::Running, lines, totals));

  unsigned reloadsSeen = control.reloads();
  std::mutex mutex;
  std::condition_variable_any wake;
  // A closed or full output ends the rig as a stop does.
  while (!control.stop.stop_requested() && printer.OutputError() == 0) {
    if (const unsigned reloads = control.reloads(); reloads != reloadsSeen) {
      reloadsSeen = reloads;
      auto reread = ReadRig(options.rigFile);
      if (const auto* refused = std::get_if<FileError>(&reread)) {
        err << FileRefusal(options.rigFile, *refused) << " The lines running go on." << std::endl;
      } else {
        control.pulse(PulseOf(RigPhase::Reloading, lines, totals));
        Reload reload = Reconcile(lines, std::move(std::get<Rig>(reread)));
        // Every new line gets its thread before anything changes: a reload the system cannot
        // give threads for is not applied at all.
        const auto gate = std::make_shared<StartGate>();
        Lines starting;
        const auto unstarted = StartLines(std::move(reload.starting), starting, gate, shared);
        if (!unstarted.empty()) {
          starting.clear();
          for (Lines* back : {&reload.kept, &reload.stopping})
            for (auto& line : *back) lines.push_back(std::move(line));
          err << options.rigFile << ": " << DescribeStartRefusal(unstarted.front())
              << ", so the file read again is not applied. The lines running go on." << std::endl;
        } else {
          // A changed line's port must be free before it opens again.
          const std::size_t stopped = reload.stopping.size();
          StopAll(reload.stopping);
          gate->Open();
          for (auto& [line, changed] : reload.newRules) line->TakeRules(std::move(changed));
          err << options.rigFile << " read again: " << reload.kept.size() << " kept";
          if (!reload.newRules.empty()) err << " (" << reload.newRules.size() << " with new rules)";
          err << ", " << stopped << " stopped, " << starting.size() << " started." << std::endl;
          lines = std::move(reload.kept);
          for (auto& line : starting) lines.push_back(std::move(line));
        }
      }
    }
    control.pulse(PulseOf(RigPhase::Running, lines, totals));
    bool allDone = true;
    for (const auto& line : lines) allDone = allDone && line->Done();
    if (allDone) break;
    // Reload requests are counted, not signalled: they are looked at a few times a second.
    std::unique_lock lock(mutex);
    wake.wait_for(lock, control.stop, milliseconds(50), [] { return false; });
  }
  control.pulse(PulseOf(RigPhase::Stopping, lines, totals));
  StopAll(lines);
  printer.Finish();
  if (printer.OutputError() != 0) return OutputFailed(printer.OutputError(), err);
  return anyFailed ? kSomeFailed : kAllSent;
}

int RunRunCommand(const RunOptions& options, serial::SerialApi& api, std::ostream& out,
                  std::ostream& err) {
  IgnoreBrokenPipes();
  const SignalStop signals(SignalStop::HangUp::kReloads);
  ServiceReporter service(NotifyServiceManager, WatchdogPingInterval());
  const RigControl control{
      .stop = signals.StopToken(),
      .abandon = signals.AbandonToken(),
      .reloads = [&signals] { return signals.Reloads(); },
      .pulse = [&service](const RigPulse& pulse) { service.Pulse(pulse, steady_clock::now()); },
      .journal = StandardOutputIsJournal()};
  return RunRig(options, control, api, out, err);
}

}  // namespace brannoc::cli
