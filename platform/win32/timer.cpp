// SetTimer clamps a period above USER_TIMER_MAXIMUM (2^31 - 1 ms) to it, so longer intervals run
// as a LongInterval, a chain of shorter periods with a tick only at its end.
#include "platform/win32/timer.h"

#include "platform/sysutils.h"

namespace brannoc::win32 {
namespace {

constexpr std::uint32_t kLongestPeriod = USER_TIMER_MAXIMUM;

}  // namespace

WindowTimer::~WindowTimer() {
  Stop();
}

void WindowTimer::Start(std::uint32_t milliseconds) {
  interval_ = milliseconds;
  Stop();
  if (interval_ == 0) return;
  if (interval_ <= kLongestPeriod) {
    Arm(interval_);
  } else {
    long_.emplace(interval_);
    Arm(long_->NextPeriod(kLongestPeriod));
  }
}

void WindowTimer::SetInterval(std::uint32_t milliseconds) {
  if (milliseconds == interval_) return;
  Start(milliseconds);
}

bool WindowTimer::Elapsed() {
  if (!long_) return running_;
  const bool passed = long_->Passed();
  Arm(long_->NextPeriod(kLongestPeriod));
  return passed;
}

void WindowTimer::Stop() {
  if (running_) ::KillTimer(owner_, id_);
  running_ = false;
  long_.reset();
}

// SetTimer with the same id replaces the running period.
void WindowTimer::Arm(std::uint32_t period) {
  running_ = ::SetTimer(owner_, id_, period, nullptr) != 0;
  if (!running_) {
    long_.reset();
    throw EOutOfResources("Not enough timers available");
  }
}

}  // namespace brannoc::win32
