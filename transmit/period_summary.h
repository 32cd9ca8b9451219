// The periods a line achieved, summarized by one rule wherever they are measured: the sender's
// summary, the monitor's status line and the benchmarks give comparable figures for the same
// periods.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brannoc {

// The `fraction` (0 to 1) percentile of `sorted` (ascending, not empty), interpolated linearly
// between the two nearest ranks 0..n-1: with one value every percentile is that value, and the
// median of an even count is the mean of the middle two. The one percentile rule of the program.
double PercentileOfSorted(std::span<const double> sorted, double fraction);

// The same of values in any order; 0 for none.
double Percentile(std::vector<double> values, double fraction);

// The figures of a set of periods.
struct PeriodSummary {
  std::chrono::nanoseconds median{0};
  std::chrono::nanoseconds p5{0};
  std::chrono::nanoseconds p95{0};
  // 95 % of the periods were within this of the interval they were set to, either way; nullopt
  // where no interval is known (a line watched from outside).
  std::optional<std::chrono::nanoseconds> p95Deviation;
  // How many periods the figures stand for: every one measured, however many were kept.
  std::size_t periods = 0;
  // The farthest any period measured was from the interval, either way; nullopt as above.
  std::optional<std::chrono::nanoseconds> worstDeviation;

  bool operator==(const PeriodSummary&) const = default;
};

// Summarizes `samples` (nanoseconds, any order), which stand for `periods` measured periods;
// the deviation is taken from `interval` when there is one. Nullopt for no samples.
std::optional<PeriodSummary> SummarizePeriods(std::span<const std::int64_t> samples,
                                              std::size_t periods,
                                              std::optional<std::chrono::nanoseconds> interval);

}  // namespace brannoc
