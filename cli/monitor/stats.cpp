/*
 * Keeps running message and byte totals and a sliding window of the latest start-to-start periods,
 * which Add extends and LatestPeriods hands to SummarizePeriods.
 */
#include "cli/monitor/stats.h"

#include <algorithm>
#include <vector>

namespace brannoc::monitor {

MessageStats::MessageStats(std::size_t periodWindow)
    : window_(std::max<std::size_t>(periodWindow, 1)) {}

std::optional<std::chrono::nanoseconds> MessageStats::Add(const Message& message) {
  ++messages_;
  bytes_ += message.bytes.size();
  std::optional<std::chrono::nanoseconds> period;
  if (lastStart_) {
    period = message.first - *lastStart_;
    periods_.push_back(period->count());
    // With a window of 2, starts at 0, 10, 30 and 60 ms leave 20 and 30.
    if (periods_.size() > window_) periods_.pop_front();
  }
  lastStart_ = message.first;
  return period;
}

std::optional<PeriodSummary> MessageStats::LatestPeriods() const {
  const std::vector<std::int64_t> window(periods_.begin(), periods_.end());
  return SummarizePeriods(window, window.size(), std::nullopt);
}

}  // namespace brannoc::monitor
