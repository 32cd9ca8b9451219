#include "cli/monitor/stats.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace brannoc::monitor {
namespace {

using namespace std::chrono_literals;

double Ms(std::chrono::nanoseconds time) {
  return std::chrono::duration<double, std::milli>(time).count();
}

// Adds one message of `length` bytes starting at each of `startsMs`.
void AddStarts(MessageStats& stats, std::initializer_list<int> startsMs, std::size_t length = 10) {
  for (const int ms : startsMs) {
    const TimePoint start{std::chrono::milliseconds(ms)};
    stats.Add({std::string(length, 'x'), start, start + 1ms, false});
  }
}

TEST(MessageStats, CountsMessagesBytesAndPeriodsBetweenStarts) {
  MessageStats stats;
  EXPECT_EQ(stats.LatestPeriods(), std::nullopt);
  EXPECT_EQ(stats.Add({"abc", TimePoint(1000ms), TimePoint(1900ms), false}), std::nullopt);
  EXPECT_EQ(stats.LatestPeriods(), std::nullopt);  // one message has no period yet
  // Measured from start to start, however long the first message took.
  EXPECT_EQ(stats.Add({"de", TimePoint(2000ms), TimePoint(2001ms), false}), 1000ms);
  EXPECT_EQ(stats.Messages(), 2u);
  EXPECT_EQ(stats.Bytes(), 5u);
  const auto periods = stats.LatestPeriods();
  ASSERT_TRUE(periods);
  EXPECT_EQ(periods->periods, 1u);
  EXPECT_DOUBLE_EQ(Ms(periods->median), 1000);
  EXPECT_DOUBLE_EQ(Ms(periods->p5), 1000);
  EXPECT_DOUBLE_EQ(Ms(periods->p95), 1000);
}

TEST(MessageStats, OneLateTickInTwentyMovesNeitherMedianNorSpread) {
  MessageStats stats;
  // 19 periods of 100, one of 90 and one late tick of 1000.
  AddStarts(stats, {0,    100,  200,  300,  400,  500,  600,  700,  800,  900,  1000,
                    1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800, 1890, 1990, 2990});
  const auto periods = stats.LatestPeriods();
  ASSERT_TRUE(periods);
  EXPECT_EQ(periods->periods, 21u);
  EXPECT_DOUBLE_EQ(Ms(periods->median), 100);
  EXPECT_DOUBLE_EQ(Ms(periods->p5), 100);   // rank 1 of 0..20: the second-lowest
  EXPECT_DOUBLE_EQ(Ms(periods->p95), 100);  // rank 19: the second-highest
}

TEST(MessageStats, InterpolatesBetweenRanks) {
  MessageStats stats;
  AddStarts(stats, {0, 100, 200, 300, 1300});  // periods 100, 100, 100, 1000
  const auto periods = stats.LatestPeriods();
  ASSERT_TRUE(periods);
  EXPECT_DOUBLE_EQ(Ms(periods->median), 100);
  EXPECT_DOUBLE_EQ(Ms(periods->p5), 100);
  EXPECT_DOUBLE_EQ(Ms(periods->p95), 100 + 900 * 0.85);  // rank 2.85 of 0..3
}

TEST(MessageStats, SummarisesOnlyTheLatestPeriods) {
  MessageStats stats(3);
  AddStarts(stats, {0, 1000, 2000, 2010, 2020, 2030});
  const auto periods = stats.LatestPeriods();
  ASSERT_TRUE(periods);
  EXPECT_EQ(periods->periods, 3u);
  EXPECT_DOUBLE_EQ(Ms(periods->p95), 10);
  EXPECT_EQ(stats.Messages(), 6u);  // the counts cover everything
  EXPECT_EQ(stats.Bytes(), 60u);
}

}  // namespace
}  // namespace brannoc::monitor
