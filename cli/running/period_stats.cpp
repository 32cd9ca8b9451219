/*
 * Thins the samples in place as a run grows; the worst deviation is kept apart from them, so
 * thinning never loses it.
 */
#include "cli/running/period_stats.h"

#include <algorithm>
#include <cstdlib>

namespace brannoc::cli {

void WholeRunPeriods::Add(std::chrono::nanoseconds period) {
  worst_ = std::max(worst_, std::abs(period.count() - interval_.count()));
  if (seen_++ % stride_ != 0) return;
  if (samples_.size() == MaxSamples) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < samples_.size(); i += 2) samples_[kept++] = samples_[i];
    samples_.resize(kept);
    // Periods 0, 2, 4 and so on to 4094 are left; period 4096 follows them at stride 2.
    stride_ *= 2;
  }
  samples_.push_back(period.count());
}

std::optional<PeriodSummary> WholeRunPeriods::Summarize() const {
  std::optional<PeriodSummary> summary = SummarizePeriods(samples_, seen_, interval_);
  if (summary) summary->worstDeviation = std::chrono::nanoseconds{worst_};
  return summary;
}

}  // namespace brannoc::cli
