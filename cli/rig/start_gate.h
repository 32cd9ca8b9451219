// Where a rig's new lines wait before they tick.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace brannoc::cli {

// Where new lines wait before they tick: a reload starts its lines held here, so that it is
// applied only once every one of them has a thread, and lets them go once the lines they replace
// have released their ports. Their schedules start when it opens.
class StartGate {
 public:
  // Opens it: every line waiting goes, its schedule starting now.
  void Open();
  // When it opened, after waiting for that; nullopt when `stop` came first.
  std::optional<std::chrono::steady_clock::time_point> Wait(std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any opened_;
  std::optional<std::chrono::steady_clock::time_point> openedAt_;
};

}  // namespace brannoc::cli
