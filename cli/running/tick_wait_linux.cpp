#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <functional>
#include <utility>

#include "cli/running/tick_wait.h"

namespace brannoc::cli {

using Steady = std::chrono::steady_clock;
using std::chrono::nanoseconds;

PreciseWakeups::PreciseWakeups() : previous_(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) {
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
}

PreciseWakeups::~PreciseWakeups() {
  if (previous_ > 0) ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_), 0, 0, 0);
}

// One ppoll() on an eventfd that the end writes to: a single system call per wait. A condition
// variable's timed wait costs two (glibc takes its mutex back as contended and wakes it on the way
// out), and a rig of many lines makes thousands of these waits a second.
struct DueWait::Waiter {
  explicit Waiter(std::stop_token ended)
      : ended_(std::move(ended)), onEnd_(ended_, [this] { WakeUp(); }) {}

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

DueWait::DueWait(std::stop_token ended) : waiter_(std::make_unique<Waiter>(std::move(ended))) {}

DueWait::~DueWait() = default;

bool DueWait::Until(Steady::time_point due) {
  return waiter_->Until(due);
}

}  // namespace brannoc::cli
