/*
 * Add thins the kept periods as a run grows; Summarize takes the median and percentile from that
 * subset, but the count and worst deviation from every period.
 */
#include "cli/period_stats.h"

#include <algorithm>
#include <cmath>

namespace brannoc::cli {

void PeriodStats::Add(std::chrono::nanoseconds period) {
  worst_ = std::max(worst_, std::abs(period.count() - interval_.count()));
  if (seen_++ % stride_ != 0) return;
  // 4096 samples become 2048: the even positions, whose period numbers are multiples of the
  // doubled stride, as is that of the period added next.
  if (samples_.size() == MaxSamples) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < samples_.size(); i += 2) samples_[kept++] = samples_[i];
    samples_.resize(kept);
    stride_ *= 2;
  }
  samples_.push_back(period.count());
}

std::optional<PeriodSummary> PeriodStats::Summarize() const {
  if (samples_.empty()) return std::nullopt;
  const std::size_t n = samples_.size();
  std::vector<std::int64_t> sorted = samples_;
  std::ranges::sort(sorted);
  const std::int64_t median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;

  std::vector<std::int64_t> deviations(n);
  std::ranges::transform(samples_, deviations.begin(),
                         [this](std::int64_t p) { return std::abs(p - interval_.count()); });
  // Nearest rank: the smallest deviation that at least 95 % of the periods do not exceed.
  const auto rank = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(n)));
  // With n = 10, ceil(9.5) gives rank 10, so index 9; n is at least 1 here, so rank - 1 cannot
  // wrap.
  std::ranges::nth_element(deviations, deviations.begin() + (rank - 1));
  return PeriodSummary{std::chrono::nanoseconds{median},
                       std::chrono::nanoseconds{deviations[rank - 1]}, seen_,
                       std::chrono::nanoseconds{worst_}};
}

}  // namespace brannoc::cli
