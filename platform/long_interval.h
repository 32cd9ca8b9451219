// A timer interval longer than the system timer takes, run as a chain of shorter periods against
// a steady-clock deadline: only once the whole interval has passed does a tick come.
#pragma once

#include <chrono>
#include <cstdint>

namespace brannoc {

class LongInterval {
 public:
  // The wait for one whole `interval` (milliseconds) from now.
  explicit LongInterval(std::uint32_t interval);

  // The period to arm the system timer with next: the time left, rounded up so that a wake-up
  // never comes early, at least 1 and at most `longest` milliseconds.
  std::uint32_t NextPeriod(std::uint32_t longest) const;

  // At a wake-up: true when the whole interval has passed, with the next deadline one interval
  // on (or one interval from now, when that has passed as well); false while time is left.
  bool Passed();

  // Whole milliseconds until the deadline, rounded up; 0 once it has passed.
  std::int64_t Remaining() const;

 private:
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds interval_;
  Clock::time_point deadline_;
};

}  // namespace brannoc
