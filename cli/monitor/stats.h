// Running figures of a monitored line: how many messages and bytes, and how regular the period is.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "cli/monitor/splitter.h"

namespace brannoc::monitor {

// The periods between message starts, in milliseconds. The spread is given as the 5th and 95th
// percentiles, which one late tick in twenty does not move; each is interpolated linearly between
// the two nearest of the sorted periods (so with one period all three figures are that period).
struct PeriodSummary {
  std::size_t samples = 0;
  double medianMs = 0;
  double p5Ms = 0;
  double p95Ms = 0;
};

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
  // The summary of the periods in the window; nullopt before the second message.
  std::optional<PeriodSummary> Periods() const;

 private:
  std::size_t window_;
  std::uint64_t messages_ = 0;
  std::uint64_t bytes_ = 0;
  std::optional<TimePoint> lastStart_;
  std::deque<double> periodsMs_;
};

}  // namespace brannoc::monitor
