/*
 * Runs one line of a rig on a thread of its own and ties it to the rig's printer, totals, board
 * and bench. The constructor builds either an answerer or a runner, then starts a thread that
 * waits at the gate, so a group of lines can all have threads before one of them runs. Each tick,
 * exchange or event passes through callbacks on its way to the shared objects. New rules reach a
 * running line through fresh_, which the supervising thread fills and the answerer empties.
 * Destroying the object stops the line and waits for its thread.
 */
#include "cli/rig/running_line.h"

#include <cstdint>
#include <utility>

#include "cli/process/exit_status.h"
#include "cli/running/tick_report.h"

namespace brannoc::cli {

using namespace std::chrono;

namespace {

// The line's values as it runs: a virtual line's port is its name's path in the run's folder.
LineValues RunValues(const RigLine& config, Bench& bench) {
  // Works on a copy, so config_ keeps the values as read from the rig file, which a reload
  // compares with the file read again.
  LineValues values = config.values;
  if (config.virtualLine) bench.PutOnVirtualLine(values, *config.virtualLine);
  return values;
}

BenchLineKind KindOf(const RigLine& config) {
  if (!config.answers) return BenchLineKind::Ticks;
  return config.answers->Modbus() ? BenchLineKind::Modbus : BenchLineKind::Rules;
}

}  // namespace

// Members are initialised in the order the class declares them, whatever the order here: config_
// must come before values_, and config_, values_ and board_ before watch_, since Watch reads all
// three.
RunningLine::RunningLine(RigLine config, nanoseconds offset, const std::shared_ptr<StartGate>& gate,
                         const RigShared& shared)
    : config_(std::move(config)),
      values_(RunValues(config_, shared.bench)),
      board_(shared.board),
      watch_(Watch()),
      bench_(shared.bench),
      benchLine_(shared.bench.Attach({.name = config_.name,
                                      .kind = KindOf(config_),
                                      .path = values_.line.portName,
                                      .isVirtual = config_.virtualLine.has_value()})) {
  // The callbacks hold `this`, so the object must stay at one address while its thread runs;
  // StartLines therefore keeps each line behind a unique_ptr.
  const auto onTick = [this, shared](const TickRecord& record) {
    shared.totals.Count(record);
    shared.printer.Tick(config_.name, record);
    if (watch_) watch_->Record(record);
  };
  const auto onEvent = [this, shared](const LineEvent& event) {
    shared.printer.Event(config_.name, event);
    // Any other kind of event sets or clears the failing mark; reloaded rules say nothing about
    // the port, so they must leave it as it is.
    if (watch_ && event.kind != LineEvent::Kind::RulesReloaded)
      watch_->PortFailing(event.kind == LineEvent::Kind::PortFailed);
  };
  const auto onExchange = [this, shared](const ExchangeRecord& record) {
    shared.printer.Exchange(config_.name, record);
    if (watch_) watch_->Exchange(record);
    benchLine_->log->Add(record);
  };
  // Exactly one of answerer_ and runner_ is filled, and later code relies on it: without an
  // answerer_, runner_ is dereferenced unchecked.
  if (config_.answers) {
    answerer_.emplace(values_, config_.answers->contents, config_.AnsweringTicks(), onExchange,
                      onTick, onEvent, shared.bench.Api());
    answerer_->ControlledBy(benchLine_->control);
  } else {
    runner_.emplace(values_, config_.MakeSchedule(), onTick, shared.bench.Api());
    runner_->ControlledBy(benchLine_->control);
  }
  try {
    thread_ = std::jthread([this, offset, gate, shared](const std::stop_token& stop) {
      // A stop before the gate opens gives no start time, so the line ends without running or
      // printing a summary; done_ is set either way.
      const auto opened = gate->Wait(stop);
      if (opened) Run(*opened + offset, stop, shared);
      done_ = true;
    });
  } catch (const std::system_error&) {
    // A constructor that throws gets no destructor call, so what the destructor would undo on the
    // board and the bench is undone here.
    if (board_) board_->Remove(watch_.get());
    bench_.Detach(benchLine_);
    throw;
  }
}

RunningLine::~RunningLine() {
  thread_.request_stop();
  // Joined by hand before the removals below, because the thread's callbacks use watch_ and
  // benchLine_ until it ends.
  thread_.join();
  if (board_) board_->Remove(watch_.get());
  bench_.Detach(benchLine_);
}

void RunningLine::TakeRules(RigLine changed) {
  {
    const std::lock_guard lock(freshMutex_);
    // Copied before the move below empties changed.answers. If two reloads come before the line
    // looks, the later rules replace the earlier ones, which are never taken up.
    fresh_ = changed.answers;
  }
  // Kept up to date so that the next reload compares against the rules now in force.
  config_.rulesText = std::move(changed.rulesText);
  config_.answers = std::move(changed.answers);
}

bool RunningLine::Awake(steady_clock::time_point now, nanoseconds grace) const {
  return answerer_ ? answerer_->Awake(now, grace) : runner_->Awake(now, grace);
}

std::shared_ptr<LineWatch> RunningLine::Watch() const {
  if (!board_) return nullptr;
  if (config_.answers)
    return board_->Add(
        WatchedAnswering(config_.name, values_, config_.rulesFile, config_.AnsweringTicks()));
  return board_->Add(Watched(config_.name, values_, config_.MakeSchedule()));
}

void RunningLine::Run(steady_clock::time_point start, const std::stop_token& stop,
                      const RigShared& shared) {
  bool failed = false;
  if (answerer_) {
    answerer_->StartAt(start);
    const AnswerReport report = answerer_->Run(stop, shared.abandon, [this] {
      // The local pointer keeps the file's answers alive while their contents are copied into the
      // result.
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
  // Only ever set, not cleared, so one failed line marks the whole rig even if other lines end
  // well.
  if (failed) shared.anyFailed = true;
}

std::shared_ptr<const AnswerFile> RunningLine::FreshRules() {
  const std::lock_guard lock(freshMutex_);
  // Leaves null behind, so each set of rules is handed over once.
  return std::exchange(fresh_, nullptr);
}

std::string DescribeStartRefusal(const StartRefusal& refusal) {
  return "line \"" + ControlsEscaped(refusal.name) + "\" cannot start: " +
         (refusal.why.empty() ? "the system gives no more threads (" + refusal.error.message() + ")"
                              : ControlsEscaped(refusal.why));
}

std::vector<StartRefusal> StartLines(std::vector<RigLine> configs, RunningLines& lines,
                                     const std::shared_ptr<StartGate>& gate,
                                     const RigShared& shared) {
  std::vector<StartRefusal> refused;
  const auto count = static_cast<std::int64_t>(configs.size());
  for (std::int64_t i = 0; i < count; ++i) {
    RigLine& config = configs[static_cast<std::size_t>(i)];
    // Spreads the first ticks over the interval: four lines of 1000 ms start at 0, 250, 500 and
    // 750 ms. Each line uses its own interval, and one without an interval starts at 0. An empty
    // list never reaches the division.
    const auto offset =
        duration_cast<nanoseconds>(config.interval.value_or(milliseconds(0))) * i / count;
    // Saved first, since config may already be moved from when the constructor throws.
    std::string name = config.name;
    try {
      lines.push_back(std::make_unique<RunningLine>(std::move(config), offset, gate, shared));
    } catch (const std::system_error& error) {
      // A refusal does not end the loop: the remaining lines are still tried, and the caller
      // decides what to do with those that started. The empty reason makes DescribeStartRefusal
      // report a lack of threads.
      refused.push_back({std::move(name), error.code(), {}});
    } catch (const Exception& error) {
      refused.push_back({std::move(name), {}, error.Message()});
    }
  }
  return refused;
}

}  // namespace brannoc::cli
