#include "cli/running/line_runner.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>

#include "cli/program/exit_status.h"
#include "cli/running/tick_wait.h"
#include "platform/file_head.h"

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

// A tick as the schedule gives it: when it falls due from the start, and the message it sends when
// that is given (a replay's) rather than built from the settings.
struct DueTick {
  nanoseconds due{0};
  std::optional<std::string> message;
  // Whether it begins a round that is skipped whole when it is late: every tick on an interval, a
  // looping replay's first message of each round, no message of a replay without a loop.
  bool opensRound = true;
};

// The ticks of a schedule in order, up to its end.
class DueTicks {
 public:
  explicit DueTicks(const Schedule& schedule) : schedule_(schedule) {}

  // Tick k, asked for with k counting up from 0; nullopt once the schedule has ended.
  std::optional<DueTick> Next(std::uint64_t k) {
    std::optional<DueTick> next =
        schedule_.replay
            ? NextRecorded()
            : DueTick{static_cast<std::int64_t>(k) * nanoseconds(schedule_.interval), std::nullopt};
    if (!next || (schedule_.count && k >= *schedule_.count) ||
        (schedule_.length && next->due >= *schedule_.length))
      return std::nullopt;
    return next;
  }

  // Whether a late tick that opens a round is skipped with its round.
  bool SkipsLateRounds() const { return !schedule_.replay || schedule_.replay->loop; }

  // Why the schedule ended early; empty when it did not.
  const std::string& Failure() const { return failure_; }

 private:
  // The next message of the capture, read from the file as the line goes, in rounds with a loop.
  std::optional<DueTick> NextRecorded() {
    const Replay& replay = *schedule_.replay;
    const double round =
        std::max(static_cast<double>((replay.facts.lastOffset + replay.facts.loopGap).count()) /
                     replay.speed,
                 static_cast<double>(nanoseconds(Replay::kShortestRound).count()));
    for (;;) {
      if (!reader_) {
        if (auto refused = CaptureFileRefusal(replay.path)) return Fail(*refused);
        file_.open(FilePath(replay.path), std::ios::binary);
        if (!file_) return Fail(CaptureError{0, "cannot read the capture"});
        reader_.emplace(file_);
        messagesThisRound_ = 0;
      }
      auto next = reader_->Next();
      if (auto* message = std::get_if<CapturedMessage>(&next)) {
        ++messagesThisRound_;
        const double scaled = static_cast<double>(rounds_) * round +
                              static_cast<double>(message->offset.count()) / replay.speed;
        // Clamped far from the clock's limit: a hundred years' capture at the slowest speed.
        const double due = std::min(scaled, 0x1p62);
        return DueTick{nanoseconds(std::llround(due)), std::move(message->bytes),
                       replay.loop && messagesThisRound_ == 1};
      }
      if (auto* error = std::get_if<CaptureError>(&next)) return Fail(*error);
      if (messagesThisRound_ == 0) return Fail(CaptureError{0, "the capture holds no message"});
      if (!replay.loop) return std::nullopt;
      reader_.reset();
      file_.close();
      ++rounds_;
    }
  }

  std::optional<DueTick> Fail(const CaptureError& error) {
    failure_ = DescribeCaptureError(schedule_.replay->path, error);
    return std::nullopt;
  }

  const Schedule& schedule_;
  std::ifstream file_;
  std::optional<CaptureReader> reader_;  // over file_, in the round being sent
  std::uint64_t rounds_ = 0;             // whole rounds sent before this one
  std::uint64_t messagesThisRound_ = 0;
  std::string failure_;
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
    next = ticks.Next(++k);

    // The rounds that fell due while this tick went out are skipped, in their order, each of their
    // ticks as a skipped one.
    const Steady::time_point finished = Steady::now();
    for (bool skipping = false; next && ticks.SkipsLateRounds() && !ended.stop_requested();
         next = ticks.Next(++k)) {
      if (next->opensRound) skipping = start + next->due <= finished;
      if (!skipping) break;
      TickRecord skipped{.index = k,
                         .due = next->due,
                         .started = next->due,
                         .outcome = SkippedTick(record.outcome.line)};
      skipped.outcome.startedAt =
          wallNow +
          std::chrono::duration_cast<std::chrono::system_clock::duration>(start + next->due - now);
      periods.Break();
      Publish(skipped);
    }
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
