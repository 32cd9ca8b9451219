#include "cli/line_runner.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#ifdef __linux__
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#endif
#ifdef _WIN32
// timeapi.h needs what windows.h defines.
// clang-format off
#include <windows.h>
#include <timeapi.h>
// clang-format on
#endif

#include "cli/exit_status.h"

namespace brannoc::cli {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// A line's ticks are to leave on time, so its thread asks for the system's finest wake-ups while
// it runs. Linux lets a sleeping thread wake up to 50 us late (its timer slack) so that wake-ups
// can be batched; Windows wakes sleepers on its clock tick, 15.6 ms unless a program asks for 1 ms.
class PreciseWakeups {
 public:
#ifdef _WIN32
  PreciseWakeups() {
    timeBeginPeriod(1);
  }
  ~PreciseWakeups() {
    timeEndPeriod(1);
  }
#elif defined(__linux__)
  PreciseWakeups() : previous_(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) {
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  }
  ~PreciseWakeups() {
    if (previous_ > 0) ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_), 0, 0, 0);
  }

 private:
  int previous_;
#endif
};

// The wait for a tick's due time, cut short when the line ends.
#ifdef __linux__
// One ppoll() on an eventfd that the end writes to: a single system call per wait. A condition
// variable's timed wait costs two (glibc takes its mutex back as contended and wakes it on the way
// out), and a rig of many lines makes thousands of these waits a second.
class DueWait {
 public:
  explicit DueWait(std::stop_token ended)
      : ended_(std::move(ended)), onEnd_(ended_, [this] { WakeUp(); }) {}

  // Waits until `due`; false when the line ended first.
  bool Until(Steady::time_point due) {
    for (;;) {
      if (ended_.stop_requested()) return false;
      auto left = due - Steady::now();
      if (left <= nanoseconds::zero()) return true;
      // Without an eventfd (no descriptors were left) the end is looked for every 100 ms.
      if (event_.fd < 0) left = std::min<Steady::duration>(left, std::chrono::milliseconds(100));
      const auto ns = std::chrono::duration_cast<nanoseconds>(left).count();
      const timespec wait{static_cast<time_t>(ns / 1'000'000'000),
                          static_cast<long>(ns % 1'000'000'000)};
      pollfd end{event_.fd, POLLIN, 0};
      if (::ppoll(&end, event_.fd >= 0 ? 1 : 0, &wait, nullptr) < 0 && errno != EINTR)
        return !ended_.stop_requested();  // cannot wait: the tick goes now rather than never
    }
  }

 private:
  struct EventFd {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~EventFd() {
      if (fd >= 0) ::close(fd);
    }
  };

  void WakeUp() const {
    if (event_.fd < 0) return;
    const std::uint64_t one = 1;
    // Cannot fail in a way that matters: the counter takes far more than this one write.
    [[maybe_unused]] const ssize_t wrote = ::write(event_.fd, &one, sizeof one);
  }

  std::stop_token ended_;
  EventFd event_;  // closed after onEnd_ is gone, so the wake-up never writes to a closed fd
  std::stop_callback<std::function<void()>> onEnd_;  // last: it may run at once
};
#else
class DueWait {
 public:
  explicit DueWait(std::stop_token ended) : ended_(std::move(ended)) {}

  // Waits until `due`; false when the line ended first.
  bool Until(Steady::time_point due) {
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, ended_, due, [] { return false; });
    return !ended_.stop_requested();
  }

 private:
  std::stop_token ended_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
};
#endif

// A tick as the schedule gives it: when it falls due from the start, and the message it sends when
// that is given (a replay's) rather than built from the settings.
struct DueTick {
  nanoseconds due{0};
  std::optional<std::string> message;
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

  // Whether a tick that falls due while the one before is still going out is skipped.
  bool SkipsLateTicks() const { return !schedule_.replay; }

  // Why the schedule ended early; empty when it did not.
  const std::string& Failure() const { return failure_; }

 private:
  // The next message of the capture, read from the file as the line goes, in rounds with a loop.
  std::optional<DueTick> NextRecorded() {
    const Replay& replay = *schedule_.replay;
    const nanoseconds round = replay.facts.lastOffset + replay.facts.loopGap;
    for (;;) {
      if (!reader_) {
        if (auto refused = CaptureFileRefusal(replay.path)) return Fail(*refused);
        file_.open(replay.path, std::ios::binary);
        if (!file_) return Fail(CaptureError{0, "cannot read the capture"});
        reader_.emplace(file_);
        messagesThisRound_ = 0;
      }
      auto next = reader_->Next();
      if (auto* message = std::get_if<CapturedMessage>(&next)) {
        ++messagesThisRound_;
        const double recorded = static_cast<double>(rounds_) * static_cast<double>(round.count()) +
                                static_cast<double>(message->offset.count());
        // Clamped far from the clock's limit: a hundred years' capture at the slowest speed.
        const double due = std::min(recorded / replay.speed, 0x1p62);
        return DueTick{nanoseconds(std::llround(due)), std::move(message->bytes)};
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

LineRunner::LineRunner(const SendSettings& settings, Schedule schedule, TickReport report,
                       serial::SerialApi& api)
    : settings_(settings), schedule_(std::move(schedule)), report_(std::move(report)), port_(api) {}

LineReport LineRunner::Run(std::stop_token stop, std::stop_token abandon) {
  // One token for both ways to end, so that a wait wakes for either.
  std::stop_source ending;
  const std::stop_callback onStop(stop, [&ending] { ending.request_stop(); });
  const std::stop_callback onAbandon(abandon, [this, &ending] {
    abort_.Abort();
    ending.request_stop();
  });
  const std::stop_token ended = ending.get_token();
  [[maybe_unused]] const PreciseWakeups precise;

  const Steady::time_point now = Steady::now();
  const auto wallNow = std::chrono::system_clock::now();
  const Steady::time_point start = schedule_.start.value_or(now);

  LineReport report;
  PeriodStats periods(schedule_.interval);
  PeriodStats lateness(nanoseconds::zero());
  DueTicks ticks(schedule_);
  DueWait wait(ended);
  Steady::time_point previousStart{};  // of the tick just before, when that one began
  bool chained = false;                // whether the tick just before began
  LineSettings line;
  std::uint64_t k = 0;
  for (std::optional<DueTick> next = ticks.Next(k); next;) {
    if (!wait.Until(start + next->due)) {
      report.stopped = true;
      break;
    }
    const Steady::time_point began = Steady::now();
    TickRecord record{.index = k, .due = next->due, .started = began - start, .outcome = {}};
    record.outcome = Tick(std::move(next->message));
    record.duration = Steady::now() - began;
    if (chained) {
      record.period = began - previousStart;
      periods.Add(*record.period);
    }
    lateness.Add(record.started - record.due);
    previousStart = began;
    chained = true;
    line = record.outcome.line;
    Publish(record);
    next = ticks.Next(++k);

    const Steady::time_point finished = Steady::now();
    for (;
         next && ticks.SkipsLateTicks() && start + next->due <= finished && !ended.stop_requested();
         next = ticks.Next(++k)) {
      TickRecord skipped{
          .index = k, .due = next->due, .started = next->due, .outcome = SkippedTick(line)};
      skipped.outcome.startedAt =
          wallNow +
          std::chrono::duration_cast<std::chrono::system_clock::duration>(start + next->due - now);
      chained = false;
      Publish(skipped);
    }
  }
  port_.Close();
  report.counts = Counts();
  if (schedule_.replay)
    report.replayLateness = lateness.Summarize();
  else
    report.period = periods.Summarize();
  report.failure = ticks.Failure();
  return report;
}

TickOutcome LineRunner::Tick(std::optional<std::string> message) {
  try {
    return message ? RunTick(settings_, sender_, std::move(*message), port_, &abort_)
                   : RunTick(settings_, sender_, port_, &abort_);
  } catch (const EConvertError& error) {
    return ConversionFailure(error);
  }
}

void LineRunner::Publish(const TickRecord& record) {
  ++ticks_;
  const TickResult result = record.outcome.result;
  if (result == TickResult::Sent) ++sent_;
  if (result == TickResult::Skipped) ++skipped_;
  if (IsFailure(result)) ++failed_;
  if (record.outcome.reopenedAfter) ++reopened_;
  if (report_) report_(record);
}

LineCounts LineRunner::Counts() const {
  return {ticks_.load(), sent_.load(), skipped_.load(), failed_.load(), reopened_.load()};
}

int ExitStatusOf(const LineCounts& counts) {
  return counts.failed > 0 ? kSomeFailed : kAllSent;
}

int ExitStatusOf(const LineReport& report) {
  return report.failure.empty() ? ExitStatusOf(report.counts) : kSomeFailed;
}

}  // namespace brannoc::cli
