// timeapi.h needs what windows.h defines.
// clang-format off
#include <windows.h>
#include <timeapi.h>
// clang-format on

#include <condition_variable>
#include <mutex>
#include <utility>

#include "cli/running/tick_wait.h"

namespace brannoc::cli {

PreciseWakeups::PreciseWakeups() {
  timeBeginPeriod(1);
}

PreciseWakeups::~PreciseWakeups() {
  // Must name the same period as the timeBeginPeriod call it undoes; each request needs its own
  // end.
  timeEndPeriod(1);
}

struct DueWait::Waiter {
  explicit Waiter(std::stop_token ended) : ended(std::move(ended)) {}

  std::stop_token ended;
  std::mutex mutex;
  std::condition_variable_any wake;
};

DueWait::DueWait(std::stop_token ended) : waiter_(std::make_unique<Waiter>(std::move(ended))) {}

DueWait::~DueWait() = default;

bool DueWait::Until(std::chrono::steady_clock::time_point due) {
  std::unique_lock lock(waiter_->mutex);
  // The predicate is always false, so the wait outlasts spurious wake-ups and ends just at `due`
  // or at the stop, which wakes it through the token.
  waiter_->wake.wait_until(lock, waiter_->ended, due, [] { return false; });
  return !waiter_->ended.stop_requested();
}

}  // namespace brannoc::cli
