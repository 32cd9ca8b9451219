#include "cli/line_runner.h"

#include <algorithm>
#include <functional>

#include "cli/exit_status.h"
#include "cli/line_wait.h"

namespace brannoc::cli {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// When the ticks of a schedule fall due, each at an absolute time from the start.
class DueTimes {
 public:
  // `now` and `wallNow` are the same moment on the monotonic and the wall clock.
  DueTimes(const Schedule& schedule, Steady::time_point now,
           std::chrono::system_clock::time_point wallNow)
      : schedule_(schedule), now_(now), wallNow_(wallNow), start_(schedule.start.value_or(now)) {}

  // When tick `k` (from 0) falls due.
  Steady::time_point At(std::uint64_t k) const {
    return start_ + static_cast<std::int64_t>(k) * nanoseconds(schedule_.interval);
  }
  // That on the wall clock.
  std::chrono::system_clock::time_point WallAt(std::uint64_t k) const {
    return wallNow_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(At(k) - now_);
  }
  // Whether tick `k` comes at all: within the count and before the end of the length.
  bool FallsDue(std::uint64_t k) const {
    return (!schedule_.count || k < *schedule_.count) &&
           (!schedule_.length || At(k) - start_ < *schedule_.length);
  }
  // `time` from the schedule's start.
  nanoseconds FromStart(Steady::time_point time) const { return time - start_; }

 private:
  const Schedule& schedule_;
  Steady::time_point now_;
  std::chrono::system_clock::time_point wallNow_;
  Steady::time_point start_;
};

// The periods between the starts of consecutive ticks that both began; a skipped tick breaks the
// chain.
class PeriodChain {
 public:
  explicit PeriodChain(nanoseconds interval) : periods_(interval) {}

  void Began(Steady::time_point began) {
    if (chained_) periods_.Add(began - previous_);
    previous_ = began;
    chained_ = true;
  }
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
  Ending(std::stop_token stop, std::stop_token abandon, WriteAbort& abort)
      : onStop_(stop, [this] { source_.request_stop(); }),
        onAbandon_(abandon, [this, &abort] {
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

LineRunner::LineRunner(const SendSettings& settings, Schedule schedule, TickReport report,
                       serial::SerialApi& api)
    : settings_(settings), schedule_(schedule), report_(std::move(report)), port_(api) {}

LineReport LineRunner::Run(std::stop_token stop, std::stop_token abandon) {
  const Ending ending(std::move(stop), std::move(abandon), abort_);
  const std::stop_token ended = ending.Token();
  [[maybe_unused]] const PreciseWakeups precise;
  const DueTimes due(schedule_, Steady::now(), std::chrono::system_clock::now());

  LineReport report;
  PeriodChain periods(schedule_.interval);
  DueWait wait(ended);
  std::uint64_t k = 0;
  while (due.FallsDue(k)) {
    if (!wait.Until(due.At(k))) {
      report.stopped = true;
      break;
    }
    const Steady::time_point began = Steady::now();
    periods.Began(began);
    const TickRecord record = SendTick(k, due.FromStart(due.At(k)), due.FromStart(began));
    Publish(record);
    ++k;
    // The ticks that fell due while this one went out are skipped, in their order.
    const Steady::time_point finished = Steady::now();
    for (; due.FallsDue(k) && due.At(k) <= finished && !ended.stop_requested(); ++k) {
      TickRecord skipped{.index = k,
                         .due = due.FromStart(due.At(k)),
                         .started = due.FromStart(due.At(k)),
                         .outcome = SkippedTick(record.outcome.line)};
      skipped.outcome.startedAt = due.WallAt(k);
      periods.Break();
      Publish(skipped);
    }
  }
  port_.Close();
  report.counts = Counts();
  report.period = periods.Summarize();
  return report;
}

TickRecord LineRunner::SendTick(std::uint64_t index, nanoseconds due, nanoseconds started) {
  TickRecord record{.index = index, .due = due, .started = started, .outcome = {}};
  try {
    record.outcome = RunTick(settings_, sender_, port_, &abort_);
  } catch (const EConvertError& error) {
    record.outcome = ConversionFailure(error);
  }
  return record;
}

void LineRunner::Publish(const TickRecord& record) {
  ++counts_.ticks;
  CountResult(counts_, record.outcome.result);
  if (record.outcome.reopenedAfter) ++counts_.reopened;
  if (report_) report_(record);
}

LineCounts LineRunner::Counts() const {
  return {counts_.ticks.load(), counts_.sent.load(), counts_.skipped.load(),
          counts_.failed.load(), counts_.reopened.load()};
}

int ExitStatusOf(const LineCounts& counts) {
  return counts.failed > 0 ? kSomeFailed : kAllSent;
}

}  // namespace brannoc::cli
