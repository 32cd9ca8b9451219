// The period a line achieved, from any number of ticks.
#include "cli/period_stats.h"

#include <gtest/gtest.h>

namespace brannoc::cli {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(PeriodStatsTest, GivesNothingBeforeThePeriodIsMeasured) {
  EXPECT_FALSE(PeriodStats(milliseconds(20)).Summarize());
}

TEST(PeriodStatsTest, MedianAndDeviationEitherWayFromTheInterval) {
  PeriodStats stats(milliseconds(20));
  // Twenty periods: eighteen within 100 us of 20 ms, one 3 ms short, one 1 ms long.
  for (int i = 0; i < 9; ++i) stats.Add(milliseconds(20) + microseconds(100));
  for (int i = 0; i < 9; ++i) stats.Add(milliseconds(20) - microseconds(50));
  stats.Add(milliseconds(17));
  stats.Add(milliseconds(21));
  const auto summary = stats.Summarize();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->periods, 20u);
  EXPECT_EQ(summary->median, (2 * milliseconds(20) + microseconds(50)) / 2);
  // The 19th of 20 deviations: the long period's, not the short one's.
  EXPECT_EQ(summary->p95Deviation, milliseconds(1));
}

TEST(PeriodStatsTest, AnEndlessRunKeepsAnEvenlySpreadSample) {
  PeriodStats stats(nanoseconds(0));
  const std::int64_t n = 3 * static_cast<std::int64_t>(PeriodStats::MaxSamples) + 12345;
  for (std::int64_t i = 0; i < n; ++i) stats.Add(nanoseconds(i));
  const auto summary = stats.Summarize();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->periods, static_cast<std::size_t>(n));
  EXPECT_NEAR(static_cast<double>(summary->median.count()), n / 2.0, n * 0.001);
  EXPECT_NEAR(static_cast<double>(summary->p95Deviation.count()), n * 0.95, n * 0.001);
}

}  // namespace
}  // namespace brannoc::cli
