/*
 * Turns measured periods into percentile figures by sorting a copy as doubles and interpolating
 * between neighbouring ranks. One sort serves the median, p5 and p95; the deviations from the
 * interval come in another order and are sorted on their own.
 */
#include "transmit/period_summary.h"

#include <algorithm>
#include <cmath>

namespace brannoc {
namespace {

std::chrono::nanoseconds Nanoseconds(double value) {
  return std::chrono::nanoseconds{std::llround(value)};
}

}  // namespace

double PercentileOfSorted(std::span<const double> sorted, double fraction) {
  // Four values at fraction 0.95 give rank 2.85: the result lies 85 % of the way from the third
  // value to the fourth.
  const double rank = fraction * static_cast<double>(sorted.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(rank));
  // At fraction 1 `below` is already the last index, so the upper neighbour is clamped to stay
  // inside.
  const std::size_t above = std::min(below + 1, sorted.size() - 1);
  return sorted[below] + (sorted[above] - sorted[below]) * (rank - static_cast<double>(below));
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  return PercentileOfSorted(values, fraction);
}

std::optional<PeriodSummary> SummarizePeriods(std::span<const std::int64_t> samples,
                                              std::size_t periods,
                                              std::optional<std::chrono::nanoseconds> interval) {
  if (samples.empty()) return std::nullopt;
  std::vector<double> sorted(samples.begin(), samples.end());
  std::ranges::sort(sorted);
  PeriodSummary summary;
  summary.median = Nanoseconds(PercentileOfSorted(sorted, 0.5));
  summary.p5 = Nanoseconds(PercentileOfSorted(sorted, 0.05));
  summary.p95 = Nanoseconds(PercentileOfSorted(sorted, 0.95));
  summary.periods = periods;
  if (interval) {
    std::vector<double> deviations;
    deviations.reserve(samples.size());
    for (const std::int64_t period : samples)
      deviations.push_back(std::abs(static_cast<double>(period - interval->count())));
    summary.p95Deviation = Nanoseconds(Percentile(std::move(deviations), 0.95));
  }
  return summary;
}

}  // namespace brannoc
