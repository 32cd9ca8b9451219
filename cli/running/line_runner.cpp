#include "cli/running/line_runner.h"

#include <algorithm>
#include <functional>

#include "cli/process/exit_status.h"
#include "cli/running/due_ticks.h"
#include "cli/running/line_control.h"
#include "cli/running/tick_wait.h"

namespace brannoc::cli {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// The periods between the starts of consecutive ticks that both began; a skipped tick breaks the
// chain.
class PeriodChain {
 public:
  explicit PeriodChain(nanoseconds interval) : periods_(interval) {}

  // A tick began: the period since the one before it, when that one began too.
  std::optional<nanoseconds> Began(Steady::time_point began) {
    std::optional<nanoseconds> period;
    if (chained_) {
      period = began - previous_;
      periods_.Add(*period);
    }
    previous_ = began;
    chained_ = true;
    return period;
  }
  // A tick was skipped.
  void Break() { chained_ = false; }
  std::optional<PeriodSummary> Summarize() const { return periods_.Summarize(); }

 private:
  WholeRunPeriods periods_;
  Steady::time_point previous_{};  // when the tick just before began
  bool chained_ = false;           // whether the tick just before began
};

// One stop token for both ways to end a run, so that a wait wakes for either; an abandon also ends
// the write in flight through `abort`.
class Ending {
 public:
  Ending(const std::stop_token& stop, const std::stop_token& abandon, WriteAbort& abort)
      : onStop_(stop, [this] { source_.request_stop(); }), onAbandon_(abandon, [this, &abort] {
          abort.Abort();
          source_.request_stop();
        }) {}

  std::stop_token Token() const { return source_.get_token(); }

 private:
  std::stop_source source_;  // first: the callbacks below may run at once
  std::stop_callback<std::function<void()>> onStop_;
  std::stop_callback<std::function<void()>> onAbandon_;
};

}  // namespace

LineRunner::LineRunner(const LineValues& values, Schedule schedule, TickReport report,
                       serial::SerialApi& api)
    : values_(values), schedule_(std::move(schedule)), report_(std::move(report)), port_(api) {}

LineReport LineRunner::Run(const std::stop_token& stop, const std::stop_token& abandon) {
  const Ending ending(stop, abandon, abort_);
  const std::stop_token ended = ending.Token();
  [[maybe_unused]] const PreciseWakeups precise;

  const Steady::time_point now = Steady::now();
  const auto wallNow = std::chrono::system_clock::now();
  const Steady::time_point start = schedule_.start.value_or(now);

  LineReport report;
  PeriodChain periods(schedule_.interval);
  WholeRunPeriods lateness(nanoseconds::zero());
  DueTicks ticks(schedule_);
  DueWait wait(ended);
  std::uint64_t k = 0;
  for (std::optional<DueTick> next = ticks.Next(k); next && !PastLength(start);) {
    wake_.By(start + next->due);
    if (!wait.Until(start + next->due)) {
      report.stopped = true;
      break;
    }
    if (control_ && control_->Silenced()) {  // it passes unsent, as from an instrument switched off
      periods.Break();
      next = ticks.Next(++k);
      continue;
    }
    const Steady::time_point began = Steady::now();
    TickRecord record{.index = k, .due = next->due, .started = began - start, .outcome = {}};
    wake_.Busy();
    record.outcome = Tick(std::move(next->message));
    record.duration = Steady::now() - began;
    wake_.By(Steady::now());
    if (schedule_.replay) {
      record.lateness = record.started - record.due;
      lateness.Add(*record.lateness);
    } else {
      record.period = periods.Began(began);
    }
    Publish(record);
    // The rounds that fell due while this tick went out are skipped, each of their ticks as a
    // skipped one.
    ++k;
    next = ticks.SkipLate(k, ticks.Next(k), start, Steady::now(), ended,
                          [&](std::uint64_t index, const DueTick& late) {
                            TickRecord skipped{.index = index,
                                               .due = late.due,
                                               .started = late.due,
                                               .outcome = SkippedTick(record.outcome.line)};
                            skipped.outcome.startedAt =
                                wallNow +
                                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    start + late.due - now);
                            periods.Break();
                            Publish(skipped);
                          });
  }
  wake_.Busy();
  port_.Close();
  report.counts = Counts();
  if (schedule_.replay)
    report.replayLateness = lateness.Summarize();
  else
    report.period = periods.Summarize();
  report.failure = ticks.Failure();
  return report;
}

bool LineRunner::PastLength(std::chrono::steady_clock::time_point start) const {
  return schedule_.length && Steady::now() >= start + *schedule_.length;
}

TickOutcome LineRunner::Tick(std::optional<std::string> message) {
  return message ? RunTick(values_, sender_, std::move(*message), port_, &abort_)
                 : RunTick(values_, sender_, port_, &abort_);
}

void LineRunner::Publish(const TickRecord& record) {
  ++counts_.ticks;
  CountResult(counts_, record.outcome.result);
  if (record.outcome.reopenedAfter) ++counts_.reopened;
  if (report_) report_(record);
}

LineCounts LineRunner::Counts() const {
  return {counts_.ticks.load(), counts_.sent.load(), counts_.skipped.load(), counts_.failed.load(),
          counts_.reopened.load()};
}

bool LineRunner::Awake(Steady::time_point now, nanoseconds grace) const {
  return wake_.Awake(now, grace);
}

int ExitStatusOf(const LineCounts& counts) {
  return counts.failed > 0 ? kSomeFailed : kAllSent;
}

int ExitStatusOf(const LineReport& report) {
  return report.failure.empty() ? ExitStatusOf(report.counts) : kSomeFailed;
}

}  // namespace brannoc::cli
