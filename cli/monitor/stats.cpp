#include "cli/monitor/stats.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace brannoc::monitor {
namespace {

// The `fraction` quantile of sorted `values`, interpolated between the two nearest ranks.
double Quantile(const std::vector<double>& sorted, double fraction) {
  const double rank = fraction * static_cast<double>(sorted.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(rank));
  const std::size_t above = std::min(below + 1, sorted.size() - 1);
  return sorted[below] + (sorted[above] - sorted[below]) * (rank - static_cast<double>(below));
}

}  // namespace

MessageStats::MessageStats(std::size_t periodWindow)
    : window_(std::max<std::size_t>(periodWindow, 1)) {}

std::optional<std::chrono::nanoseconds> MessageStats::Add(const Message& message) {
  ++messages_;
  bytes_ += message.bytes.size();
  std::optional<std::chrono::nanoseconds> period;
  if (lastStart_) {
    period = message.first - *lastStart_;
    periodsMs_.push_back(std::chrono::duration<double, std::milli>(*period).count());
    if (periodsMs_.size() > window_) periodsMs_.pop_front();
  }
  lastStart_ = message.first;
  return period;
}

std::optional<PeriodSummary> MessageStats::Periods() const {
  if (periodsMs_.empty()) return std::nullopt;
  std::vector<double> sorted(periodsMs_.begin(), periodsMs_.end());
  std::sort(sorted.begin(), sorted.end());
  return PeriodSummary{sorted.size(), Quantile(sorted, 0.5), Quantile(sorted, 0.05),
                       Quantile(sorted, 0.95)};
}

}  // namespace brannoc::monitor
