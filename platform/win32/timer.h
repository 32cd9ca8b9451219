// The window timer on SetTimer and KillTimer: WM_TIMER with the timer's id reaches the owner
// window every Interval milliseconds while Interval is not 0.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>

#include "platform/long_interval.h"

namespace brannoc::win32 {

class WindowTimer {
 public:
  // Not running until Start.
  WindowTimer(HWND owner, UINT_PTR id) : owner_(owner), id_(id) {}
  ~WindowTimer();
  WindowTimer(const WindowTimer&) = delete;
  WindowTimer& operator=(const WindowTimer&) = delete;

  // Starts the timer with `milliseconds`, as SetInterval would from a stopped timer.
  void Start(std::uint32_t milliseconds);
  std::uint32_t Interval() const { return interval_; }
  // The same value keeps the running countdown; another value stops the timer and, unless it is
  // 0, starts it again with a whole new interval. When the system refuses to start it, the timer
  // stays stopped with the value stored, and EOutOfResources "Not enough timers available" is
  // thrown.
  void SetInterval(std::uint32_t milliseconds);

  // At the owner's WM_TIMER for this id: true when a tick is due.
  bool Elapsed();

 private:
  void Stop();
  void Arm(std::uint32_t period);

  HWND owner_;
  UINT_PTR id_;
  std::uint32_t interval_ = 0;
  bool running_ = false;
  // For intervals past the longest period SetTimer takes.
  std::optional<LongInterval> long_;
};

}  // namespace brannoc::win32
