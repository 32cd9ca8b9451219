// Running figures of a monitored line: how many messages and bytes, and how regular the period is.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "cli/monitor/splitter.h"
#include "transmit/period_summary.h"

namespace brannoc::monitor {

// How many of the latest periods the summary looks at by default: at a 10 ms period, the last ten
// seconds. A window keeps the memory flat on a line watched for days and lets the figures follow a
// change of the send rate.
inline constexpr std::size_t kDefaultPeriodWindow = 1000;

class MessageStats {
 public:
  explicit MessageStats(std::size_t periodWindow = kDefaultPeriodWindow);

  // Counts `message` and, from the second message on, the period since the previous one started.
  // Returns that period (nullopt for the first message).
  std::optional<std::chrono::nanoseconds> Add(const Message& message);

  std::uint64_t Messages() const { return messages_; }
  std::uint64_t Bytes() const { return bytes_; }
  // The summary of the latest periods, those in the window (its `periods` counts them; no
  // deviation, the interval being unknown); nullopt before the second message.
  std::optional<PeriodSummary> LatestPeriods() const;

 private:
  std::size_t window_;
  std::uint64_t messages_ = 0;
  std::uint64_t bytes_ = 0;
  std::optional<TimePoint> lastStart_;
  std::deque<std::int64_t> periods_;  // nanoseconds
};

}  // namespace brannoc::monitor
