#include "cli/commands/run_command.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/commands/send_command.h"  // kExitStatusHelp
#include "cli/options/rig_file.h"
#include "cli/program/exit_status.h"
#include "cli/program/json_text.h"
#include "cli/program/signal_stop.h"
#include "cli/running/tick_report.h"
#include "platform/file_text.h"

namespace brannoc::cli {
namespace {

using namespace std::chrono;

// The ticks and summaries of every line, each a whole line on the shared output: the one thing the
// lines share. Lines are gathered and written out together every kFlushEvery, so that a rig of
// many lines does not pay a write to its log for every tick; whatever is gathered is written when
// the printer goes. Once a write fails nothing more is written, and OutputError tells why.
class RigPrinter {
 public:
  static constexpr milliseconds kFlushEvery{20};

  RigPrinter(bool json, std::ostream& out)
      : json_(json), out_(out), flusher_([this](std::stop_token stop) { FlushUntil(stop); }) {}

  void Tick(const std::string& name, const TickRecord& record) {
    if (!json_) return Write(ControlsEscaped(name) + ": " + TickLine(record));
    nlohmann::ordered_json object{{"line", name}};
    const nlohmann::ordered_json tick = TickJson(record);
    for (auto item = tick.begin(); item != tick.end(); ++item) object[item.key()] = item.value();
    Write(JsonText(object));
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
    if (!json_) return Write(ControlsEscaped(name) + ": " + SummaryLine(report, interval));
    nlohmann::ordered_json object{{"line", name}};
    object["summary"] = SummaryJson(report, interval)["summary"];
    Write(JsonText(object));
  }

 private:
  void Write(const std::string& line) {
    const std::lock_guard lock(mutex_);
    pending_ += line;
    pending_ += '\n';
  }

  void FlushUntil(std::stop_token stop) {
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
  std::ostream& out_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::string pending_;
  std::atomic<int> outputError_{0};
  std::jthread flusher_;  // last: it starts once the rest is there
};

// What the lines of a rig share: the output, the abandon request, whether any tick failed, and
// the status server's board (null when nothing listens).
struct RigShared {
  RigPrinter& printer;
  std::stop_token abandon;
  std::atomic<bool>& anyFailed;
  Watchboard* board;
  serial::SerialApi& api;
};

// One line of the rig on a thread of its own, from construction until it is destroyed, which stops
// it after its tick in flight, waits for it to release its port and takes it off the board.
class RunningLine {
 public:
  RunningLine(RigLine config, steady_clock::time_point start, const RigShared& shared)
      : config_(std::move(config)),
        board_(shared.board),
        watch_(board_ ? board_->Add(Watched(config_.name, config_.texts, config_.interval))
                      : nullptr),
        thread_([this, start, shared](std::stop_token stop) {
          LineRunner runner(
              config_.texts, config_.MakeSchedule(start),
              [this, &shared](const TickRecord& record) {
                shared.printer.Tick(config_.name, record);
                if (watch_) watch_->Record(record);
              },
              shared.api);
          const LineReport report = runner.Run(stop, shared.abandon);
          if (watch_) watch_->Publish();
          shared.printer.Summary(config_.name, report,
                                 config_.replay ? std::nullopt : std::optional(config_.interval));
          if (ExitStatusOf(report) != kAllSent) shared.anyFailed = true;
          done_ = true;
        }) {}
  ~RunningLine() {
    thread_.request_stop();
    thread_.join();
    if (board_) board_->Remove(watch_.get());
  }
  RunningLine(const RunningLine&) = delete;
  RunningLine& operator=(const RunningLine&) = delete;

  const RigLine& Config() const { return config_; }
  bool Done() const { return done_; }
  void RequestStop() { thread_.request_stop(); }

 private:
  const RigLine config_;
  Watchboard* board_;
  std::shared_ptr<LineWatch> watch_;
  std::atomic<bool> done_{false};
  std::jthread thread_;  // last: it starts once the rest is there
};

using Lines = std::vector<std::unique_ptr<RunningLine>>;

// Starts `configs` now, each on its own thread, appending them to `lines`. They do not all tick at
// the same instant: line i of n first falls due i/n of its own interval from now, so that their
// ticks spread evenly over the interval instead of queuing for the processors at once, which
// would make each line's period wander by the time the others take. A line's period is its own
// either way.
void StartLines(std::vector<RigLine> configs, Lines& lines, const RigShared& shared) {
  const steady_clock::time_point now = steady_clock::now();
  const auto count = static_cast<std::int64_t>(configs.size());
  for (std::int64_t i = 0; i < count; ++i) {
    RigLine& config = configs[static_cast<std::size_t>(i)];
    const auto start = now + duration_cast<nanoseconds>(config.interval) * i / count;
    lines.push_back(std::make_unique<RunningLine>(std::move(config), start, shared));
  }
}

std::variant<Rig, RigError> ReadRig(const std::string& path) {
  const FileText file = ReadTextFile(path);
  if (!file.bytes) return RigError{0, "cannot read the rig file: " + file.error};
  return ParseRig(*file.bytes);
}

// What a reload does to the running lines.
struct Reload {
  Lines kept;                     // running with the same settings and schedule as read again
  Lines stopping;                 // removed or changed
  std::vector<RigLine> starting;  // added or changed
};

// Sorts the running `lines` (taken over) against the `rig` read again.
Reload Reconcile(Lines& lines, Rig rig) {
  Reload reload;
  for (auto& running : lines) {
    bool keep = false;
    for (const RigLine& line : rig.lines) keep = keep || running->Config().SameAs(line);
    (keep ? reload.kept : reload.stopping).push_back(std::move(running));
  }
  lines.clear();
  for (RigLine& line : rig.lines) {
    bool running = false;
    for (const auto& kept : reload.kept) running = running || kept->Config().name == line.name;
    if (!running) reload.starting.push_back(std::move(line));
  }
  return reload;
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
  auto parsed = ReadRig(options.rigFile);
  if (const auto* refused = std::get_if<RigError>(&parsed)) {
    err << DescribeRigError(options.rigFile, *refused) << std::endl;
    return kUsageError;
  }
  Rig& rig = std::get<Rig>(parsed);
  Watchboard board;
  const auto server = ServeStatusIfAsked(options.listen ? options.listen : rig.listen, board, err);
  if (!server) return kUsageError;
  RigPrinter printer(options.json, out);
  std::atomic<bool> anyFailed{false};
  const RigShared shared{printer, control.abandon, anyFailed, *server ? &board : nullptr, api};
  Lines lines;
  StartLines(std::move(rig.lines), lines, shared);

  unsigned reloadsSeen = control.reloads();
  std::mutex mutex;
  std::condition_variable_any wake;
  // A closed or full output ends the rig as a stop does.
  while (!control.stop.stop_requested() && printer.OutputError() == 0) {
    if (const unsigned reloads = control.reloads(); reloads != reloadsSeen) {
      reloadsSeen = reloads;
      auto reread = ReadRig(options.rigFile);
      if (const auto* refused = std::get_if<RigError>(&reread)) {
        err << DescribeRigError(options.rigFile, *refused) << " The lines running go on."
            << std::endl;
      } else {
        Reload reload = Reconcile(lines, std::move(std::get<Rig>(reread)));
        // A changed line's port must be free before it opens again.
        Lines stopping = std::move(reload.stopping);
        const std::size_t stopped = stopping.size();
        StopAll(stopping);
        Lines kept = std::move(reload.kept);
        const std::size_t started = reload.starting.size();
        StartLines(std::move(reload.starting), kept, shared);
        err << options.rigFile << " read again: " << kept.size() - started << " kept, " << stopped
            << " stopped, " << started << " started." << std::endl;
        lines = std::move(kept);
      }
    }
    bool allDone = true;
    for (const auto& line : lines) allDone = allDone && line->Done();
    if (allDone) break;
    // Reload requests are counted, not signalled: they are looked at a few times a second.
    std::unique_lock lock(mutex);
    wake.wait_for(lock, control.stop, milliseconds(50), [] { return false; });
  }
  StopAll(lines);
  printer.Finish();
  if (printer.OutputError() != 0) return OutputFailed(printer.OutputError(), err);
  return anyFailed ? kSomeFailed : kAllSent;
}

int RunRunCommand(const RunOptions& options, serial::SerialApi& api, std::ostream& out,
                  std::ostream& err) {
  IgnoreBrokenPipes();
  const SignalStop signals(true);
  const RigControl control{.stop = signals.StopToken(),
                           .abandon = signals.AbandonToken(),
                           .reloads = [&signals] { return signals.Reloads(); }};
  return RunRig(options, control, api, out, err);
}

}  // namespace brannoc::cli
