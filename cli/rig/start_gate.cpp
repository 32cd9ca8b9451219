/*
 * Stores an opening time under a mutex and wakes the threads waiting for it.
 */
#include "cli/rig/start_gate.h"

#include <utility>

namespace brannoc::cli {

using std::chrono::steady_clock;

void StartGate::Open() {
  {
    const std::lock_guard lock(mutex_);
    openedAt_ = steady_clock::now();
  }
  opened_.notify_all();
}

std::optional<steady_clock::time_point> StartGate::Wait(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // Once open, this returns immediately, even with a stop requested.
  opened_.wait(lock, std::move(stop), [this] { return openedAt_.has_value(); });
  return openedAt_;
}

}  // namespace brannoc::cli
