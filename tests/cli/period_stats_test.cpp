// The period a line achieved, from any number of ticks.
#include "cli/running/period_stats.h"

#include <gtest/gtest.h>

#include <vector>

#include "cli/monitor/stats.h"

namespace brannoc::cli {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(WholeRunPeriodsTest, GivesNothingBeforeThePeriodIsMeasured) {
  EXPECT_FALSE(WholeRunPeriods(milliseconds(20)).Summarize());
}

TEST(WholeRunPeriodsTest, MedianAndDeviationEitherWayFromTheInterval) {
  WholeRunPeriods stats(milliseconds(20));
  // Twenty periods: eighteen within 100 us of 20 ms, one 3 ms short, one 1 ms long.
  for (int i = 0; i < 9; ++i) stats.Add(milliseconds(20) + microseconds(100));
  for (int i = 0; i < 9; ++i) stats.Add(milliseconds(20) - microseconds(50));
  stats.Add(milliseconds(17));
  stats.Add(milliseconds(21));
  const auto summary = stats.Summarize();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->periods, 20u);
  EXPECT_EQ(summary->median, (2 * milliseconds(20) + microseconds(50)) / 2);
  // Rank 18.05 of 0..19 among the deviations: the long period's and a twentieth of the way on
  // to the short one's.
  EXPECT_EQ(summary->p95Deviation, microseconds(1100));
}

TEST(WholeRunPeriodsTest, AnEndlessRunKeepsAnEvenlySpreadSample) {
  WholeRunPeriods stats(nanoseconds(0));
  const std::int64_t n = 3 * static_cast<std::int64_t>(WholeRunPeriods::MaxSamples) + 12345;
  for (std::int64_t i = 0; i < n; ++i) stats.Add(nanoseconds(i));
  const auto summary = stats.Summarize();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->periods, static_cast<std::size_t>(n));
  EXPECT_NEAR(static_cast<double>(summary->median.count()), n / 2.0, n * 0.001);
  EXPECT_NEAR(static_cast<double>(summary->p95Deviation->count()), n * 0.95, n * 0.001);
}

// The sender's summary and the monitor's status line speak of the same periods in the same figures.
TEST(WholeRunPeriodsTest, GivesTheMonitorsFiguresForTheSamePeriods) {
  const std::vector<nanoseconds> recorded = {
      milliseconds(250), milliseconds(249),    milliseconds(251),    microseconds(250300),
      milliseconds(262), microseconds(250200), microseconds(249900), milliseconds(238),
      milliseconds(250), microseconds(250100)};
  WholeRunPeriods sender(milliseconds(250));
  monitor::MessageStats monitor;
  monitor::TimePoint start{};
  monitor.Add({"x", start, start, false});
  for (const nanoseconds period : recorded) {
    sender.Add(period);
    start += period;
    monitor.Add({"x", start, start, false});
  }
  const auto sent = sender.Summarize();
  const auto seen = monitor.LatestPeriods();
  ASSERT_TRUE(sent && seen);
  EXPECT_EQ(sent->periods, seen->periods);
  EXPECT_EQ(sent->median, seen->median);
  EXPECT_EQ(sent->p5, seen->p5);
  EXPECT_EQ(sent->p95, seen->p95);
  EXPECT_EQ(sent->median, microseconds(250050));  // the mean of the middle two
}

}  // namespace
}  // namespace brannoc::cli
