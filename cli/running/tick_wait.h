// How a line's thread waits for its ticks, the one part of the schedule loop that differs by
// system.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

namespace brannoc::cli {

// A line's ticks are to leave on time, so its thread asks for the system's finest wake-ups while
// this lives. Linux lets a sleeping thread wake up to 50 us late (its timer slack) so that wake-ups
// can be batched; Windows wakes sleepers on its clock tick, 15.6 ms unless a program asks for 1 ms.
class PreciseWakeups {
 public:
  PreciseWakeups();
  ~PreciseWakeups();
  PreciseWakeups(const PreciseWakeups&) = delete;
  PreciseWakeups& operator=(const PreciseWakeups&) = delete;

 private:
  int previous_ = 0;  // what the system had before, where it tells
};

// The wait for a tick's due time, cut short when the line ends.
class DueWait {
 public:
  explicit DueWait(std::stop_token ended);
  ~DueWait();
  DueWait(const DueWait&) = delete;
  DueWait& operator=(const DueWait&) = delete;

  // Waits until `due`; false when the line ended first.
  bool Until(std::chrono::steady_clock::time_point due);

 private:
  struct Waiter;
  std::unique_ptr<Waiter> waiter_;
};

}  // namespace brannoc::cli
