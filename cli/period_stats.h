// The period a line achieved: the time between the starts of consecutive ticks, against the
// interval it was set to.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace brannoc::cli {

struct PeriodSummary {
  std::chrono::nanoseconds median{0};
  // 95 % of the periods were within this of the set interval, either way.
  std::chrono::nanoseconds p95Deviation{0};
  std::size_t periods = 0;  // how many periods were measured
  // The farthest any period was from the set interval, either way, of all of them.
  std::chrono::nanoseconds worstDeviation{0};
};

// Collects periods in bounded memory: up to MaxSamples are kept; past that, every other one is
// dropped and only every second (then fourth, ...) new period kept, an evenly spread subset of a
// run of any length. The room for them is taken at the start (32 kB), so that a rig of hundreds
// of lines running for weeks uses no more memory at the end than after its first minute.
class PeriodStats {
 public:
  // Between 2048 and 4096 periods are kept: plenty for a median and a 95th percentile.
  static constexpr std::size_t MaxSamples = 4096;

  explicit PeriodStats(std::chrono::nanoseconds interval) : interval_(interval) {
    samples_.reserve(MaxSamples);
  }

  void Add(std::chrono::nanoseconds period);
  // Nullopt before the first period.
  std::optional<PeriodSummary> Summarize() const;

 private:
  std::chrono::nanoseconds interval_;
  std::vector<std::int64_t> samples_;  // nanoseconds
  std::size_t seen_ = 0;
  std::size_t stride_ = 1;
  std::int64_t worst_ = 0;  // nanoseconds
};

}  // namespace brannoc::cli
