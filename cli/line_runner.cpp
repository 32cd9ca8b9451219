#include "cli/line_runner.h"

#include <algorithm>
#include <condition_variable>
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

}  // namespace

LineRunner::LineRunner(const SendSettings& settings, Schedule schedule, TickReport report,
                       serial::SerialApi& api)
    : settings_(settings), schedule_(schedule), report_(std::move(report)), port_(api) {}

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
  const nanoseconds interval = schedule_.interval;
  const auto dueAt = [&](std::uint64_t k) {
    return start + static_cast<std::int64_t>(k) * interval;
  };
  const auto fallsDue = [&](std::uint64_t k) {
    return (!schedule_.count || k < *schedule_.count) &&
           (!schedule_.length || dueAt(k) - start < *schedule_.length);
  };

  LineReport report;
  PeriodStats periods(interval);
  DueWait wait(ended);
  Steady::time_point previousStart{};  // of the tick just before, when that one began
  bool chained = false;                // whether the tick just before began
  LineSettings line;
  std::uint64_t k = 0;
  while (fallsDue(k)) {
    if (!wait.Until(dueAt(k))) {
      report.stopped = true;
      break;
    }
    const Steady::time_point began = Steady::now();
    TickRecord record{.index = k, .due = dueAt(k) - start, .started = began - start, .outcome = {}};
    try {
      record.outcome = RunTick(settings_, sender_, port_, &abort_);
    } catch (const EConvertError& error) {
      record.outcome = ConversionFailure(error);
    }
    record.duration = Steady::now() - began;
    if (chained) {
      record.period = began - previousStart;
      periods.Add(*record.period);
    }
    previousStart = began;
    chained = true;
    line = record.outcome.line;
    Publish(record);
    ++k;

    const Steady::time_point finished = Steady::now();
    for (; fallsDue(k) && dueAt(k) <= finished && !ended.stop_requested(); ++k) {
      TickRecord skipped{.index = k,
                         .due = dueAt(k) - start,
                         .started = dueAt(k) - start,
                         .outcome = SkippedTick(line)};
      skipped.outcome.startedAt =
          wallNow + std::chrono::duration_cast<std::chrono::system_clock::duration>(dueAt(k) - now);
      chained = false;
      Publish(skipped);
    }
  }
  port_.Close();
  report.counts = Counts();
  report.period = periods.Summarize();
  return report;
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

}  // namespace brannoc::cli
