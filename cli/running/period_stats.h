// The period a line achieved over its whole run: the time between the starts of consecutive ticks,
// against the interval it was set to.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "transmit/period_summary.h"

namespace brannoc::cli {

// Collects the periods of a whole run in bounded memory: up to MaxSamples are kept; past that,
// every other one is dropped and only every second (then fourth, ...) new period kept, an evenly
// spread subset of a run of any length. The room for them is taken at the start (32 kB), so that a
// rig of hundreds of lines running for weeks uses no more memory at the end than after its first
// minute.
class WholeRunPeriods {
 public:
  // Between 2048 and 4096 periods are kept: plenty for a median and a 95th percentile.
  static constexpr std::size_t MaxSamples = 4096;

  explicit WholeRunPeriods(std::chrono::nanoseconds interval) : interval_(interval) {
    samples_.reserve(MaxSamples);
  }

  // Counts `period`, keeps it when it falls on the current stride, and notes how far it was from
  // the interval.
  void Add(std::chrono::nanoseconds period);
  // The figures of the kept periods, standing for every one added, with the deviations from the
  // interval (the worst of every period added); nullopt before the first period.
  std::optional<PeriodSummary> Summarize() const;

 private:
  std::chrono::nanoseconds interval_;
  std::vector<std::int64_t> samples_;  // nanoseconds
  std::size_t seen_ = 0;
  std::size_t stride_ = 1;
  std::int64_t worst_ = 0;  // nanoseconds
};

}  // namespace brannoc::cli
