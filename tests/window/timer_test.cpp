// The window timer: countdown kept or restarted, stopping at 0, refused starts and long intervals.
// Assertions read the timer's own countdown; waits only bound how long a test may take.
#include "platform/qt/timer.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <functional>
#include <limits>
#include <vector>

#include "platform/sysutils.h"
#include "tests/window/support/qt_test_environment.h"

namespace brannoc {
namespace {

constexpr std::uint32_t kLongestQtPeriod = std::numeric_limits<int>::max();

std::int64_t Remaining(const Timer& timer) {
  return timer.RemainingTime().value_or(-1);
}

class TimerTest : public ::testing::Test {
 protected:
  ~TimerTest() override {
    Timer::SetStartPermission(nullptr);
    Timer::SetLongestSystemPeriod(kLongestQtPeriod);
  }

  void StartCounting() {
    clock.start();
    timer.SetOnTimer([this] { tickTimes.push_back(clock.elapsed()); });
  }

  // Lets the running countdown fall clearly below `milliseconds`.
  void WaitForCountdownBelow(std::int64_t milliseconds) {
    ASSERT_TRUE(test::WaitUntil(
        [&] { return Remaining(timer) >= 0 && Remaining(timer) < milliseconds; }, 10000));
  }

  Timer timer;
  QElapsedTimer clock;
  std::vector<qint64> tickTimes;
};

TEST_F(TimerTest, HasOneSecondAndRunsOnlyOnceItHasAHandler) {
  EXPECT_EQ(timer.Interval(), 1000u);
  EXPECT_TRUE(timer.Enabled());
  EXPECT_FALSE(timer.RemainingTime());
  StartCounting();
  EXPECT_GT(Remaining(timer), 900);
  EXPECT_TRUE(test::WaitUntil([&] { return tickTimes.size() >= 2; }, 10000));
}

TEST_F(TimerTest, SameIntervalKeepsTheCountdown) {
  StartCounting();
  WaitForCountdownBelow(700);
  const std::int64_t before = Remaining(timer);
  timer.SetInterval(1000);
  EXPECT_LE(Remaining(timer), before);
}

TEST_F(TimerTest, NewIntervalRestartsWithAWholeInterval) {
  StartCounting();
  WaitForCountdownBelow(700);
  timer.SetInterval(1001);
  EXPECT_GT(Remaining(timer), 950);

  timer.SetInterval(20);
  const std::size_t ticksBefore = tickTimes.size();
  EXPECT_TRUE(test::WaitUntil([&] { return tickTimes.size() >= ticksBefore + 5; }, 10000));
}

TEST_F(TimerTest, ZeroStopsUntilAnotherIntervalIsSet) {
  StartCounting();
  timer.SetInterval(20);
  ASSERT_TRUE(test::WaitUntil([&] { return !tickTimes.empty(); }, 10000));

  timer.SetInterval(0);
  EXPECT_EQ(timer.Interval(), 0u);
  EXPECT_FALSE(timer.RemainingTime());
  const std::size_t ticksWhenStopped = tickTimes.size();
  QTest::qWait(200);
  EXPECT_EQ(tickTimes.size(), ticksWhenStopped);

  timer.SetInterval(20);
  EXPECT_TRUE(test::WaitUntil([&] { return tickTimes.size() > ticksWhenStopped; }, 10000));
}

TEST_F(TimerTest, RefusedStartLeavesItStoppedWithTheValueStored) {
  StartCounting();
  Timer::SetStartPermission([] { return false; });
  try {
    timer.SetInterval(250);
    FAIL() << "the refused start was not reported";
  } catch (const EOutOfResources& e) {
    EXPECT_EQ(e.Message(), "Not enough timers available");
  }
  EXPECT_EQ(timer.Interval(), 250u);
  EXPECT_FALSE(timer.RemainingTime());

  // The stored value counts as the current one: setting it again starts nothing, even once
  // starting is allowed again.
  Timer::SetStartPermission(nullptr);
  timer.SetInterval(250);
  EXPECT_FALSE(timer.RemainingTime());
  timer.SetInterval(300);
  EXPECT_GT(Remaining(timer), 250);
}

TEST_F(TimerTest, DisablingStopsAndEnablingStartsAWholeInterval) {
  StartCounting();
  timer.SetEnabled(false);
  EXPECT_FALSE(timer.RemainingTime());
  timer.SetEnabled(true);
  EXPECT_GT(Remaining(timer), 900);
}

// Beyond what the system timer takes in one period: neither a tick at once nor a wrapped countdown.
TEST_F(TimerTest, IntervalsBeyondTheSystemTimerRangeRunTheirWholeLength) {
  StartCounting();
  for (const std::uint32_t interval : {2147483648u, 3000000000u, 4294967295u}) {
    SCOPED_TRACE(interval);
    timer.SetInterval(interval);
    EXPECT_LE(Remaining(timer), std::int64_t{interval});
    EXPECT_GT(Remaining(timer), std::int64_t{interval} - 1000);
    QTest::qWait(100);
    EXPECT_TRUE(tickTimes.empty());
    EXPECT_GT(Remaining(timer), std::int64_t{interval} - 2000);
  }
}

// With the system period capped at 30 ms, a 200 ms interval runs as a chain of shorter waits: the
// ticks come no earlier than each whole interval and do not drift.
TEST_F(TimerTest, ChainedPeriodsTickOnlyAfterTheWholeInterval) {
  Timer::SetLongestSystemPeriod(30);
  StartCounting();
  timer.SetInterval(0);
  const qint64 startedAt = clock.elapsed();
  timer.SetInterval(200);
  EXPECT_GT(Remaining(timer), 150);
  ASSERT_TRUE(test::WaitUntil([&] { return tickTimes.size() >= 5; }, 10000));
  EXPECT_GE(tickTimes[0] - startedAt, 199);
  EXPECT_GE(tickTimes[4] - startedAt, 999);
  EXPECT_LT(tickTimes[4] - startedAt, 1500);
}

}  // namespace
}  // namespace brannoc
