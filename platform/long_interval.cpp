/*
 * Tracks one deadline that only Passed moves; the other methods measure the time left against it
 * afresh, so late wake-ups within an interval don't add up.
 */
#include "platform/long_interval.h"

#include <algorithm>

namespace brannoc {

LongInterval::LongInterval(std::uint32_t interval)
    : interval_(interval), deadline_(Clock::now() + interval_) {}

std::uint32_t LongInterval::NextPeriod(std::uint32_t longest) const {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(Remaining(), 1, longest));
}

bool LongInterval::Passed() {
  const auto now = Clock::now();
  if (now < deadline_) return false;
  // Stepping from the old deadline avoids drift: at 1000 ms, a wake-up 30 ms late leaves 970 ms.
  deadline_ += interval_;
  if (deadline_ <= now) deadline_ = now + interval_;
  return true;
}

std::int64_t LongInterval::Remaining() const {
  const auto left = deadline_ - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return std::chrono::ceil<std::chrono::milliseconds>(left).count();
}

}  // namespace brannoc
