// The window timer on QTimer.
//
// QTimer takes its interval as an int and silently truncates larger values, so intervals above
// 2^31 - 1 ms are run as a chain of shorter single shots against a steady-clock deadline; only
// when the whole interval has passed does a tick come.
#include "platform/qt/timer.h"

#include <QTimer>
#include <algorithm>
#include <chrono>
#include <limits>

#include "platform/qt/dispatch.h"
#include "platform/sysutils.h"

namespace brannoc {
namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

constexpr std::uint32_t kLongestQtInterval = std::numeric_limits<int>::max();

std::uint32_t& LongestSystemPeriod() {
  static std::uint32_t longest = kLongestQtInterval;
  return longest;
}

std::function<bool()>& StartPermission() {
  static std::function<bool()> permitted;
  return permitted;
}

// Whole milliseconds from now until `deadline`, rounded up so that a wake-up never comes early.
std::int64_t MillisecondsUntil(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return std::chrono::ceil<Milliseconds>(left).count();
}

}  // namespace

struct TTimer::Impl {
  explicit Impl(TTimer* owner) : self(owner) {
    qtimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&qtimer, &QTimer::timeout, &qtimer, [this] { OnQtTimeout(); });
  }

  bool ShouldRun() const { return enabled && interval != 0 && onTimer; }

  // Stops the timer and starts it again with a whole interval when it should run.
  void Restart() {
    Stop();
    if (ShouldRun()) Start();
  }

  void Stop() {
    qtimer.stop();
    longDeadline.reset();
  }

  void Start() {
    const auto& permitted = StartPermission();
    if (permitted && !permitted()) throw EOutOfResources("Not enough timers available");
    if (interval <= LongestSystemPeriod()) {
      qtimer.setSingleShot(false);
      qtimer.start(static_cast<int>(interval));
    } else {
      longDeadline = Clock::now() + Milliseconds(interval);
      ArmTowardsDeadline();
    }
  }

  void ArmTowardsDeadline() {
    const std::int64_t left = MillisecondsUntil(*longDeadline);
    const std::int64_t step = std::clamp<std::int64_t>(left, 1, LongestSystemPeriod());
    qtimer.setSingleShot(true);
    qtimer.start(static_cast<int>(step));
  }

  void OnQtTimeout() {
    if (longDeadline && !PassLongDeadline()) return;
    // A copy, so that a handler that replaces the tick handler does not destroy itself mid-call.
    const auto handler = onTimer;
    DispatchEvent(self, handler);
  }

  // For a long interval: true when the deadline has been reached, with the next one set up.
  bool PassLongDeadline() {
    const auto now = Clock::now();
    if (now < *longDeadline) {
      ArmTowardsDeadline();
      return false;
    }
    *longDeadline += Milliseconds(interval);
    if (*longDeadline <= now) longDeadline = now + Milliseconds(interval);
    ArmTowardsDeadline();
    return true;
  }

  std::optional<std::int64_t> RemainingTime() const {
    if (!qtimer.isActive()) return std::nullopt;
    if (longDeadline) return MillisecondsUntil(*longDeadline);
    return qtimer.remainingTime();
  }

  TTimer* self;
  QTimer qtimer;
  std::uint32_t interval = 1000;
  bool enabled = true;
  std::function<void()> onTimer;
  std::optional<Clock::time_point> longDeadline;
};

TTimer::TTimer(QObject* owner) : QObject(owner), impl_(new Impl(this)) {}

TTimer::~TTimer() {
  impl_->Stop();
  delete impl_;
}

std::uint32_t TTimer::Interval() const {
  return impl_->interval;
}

void TTimer::SetInterval(std::uint32_t milliseconds) {
  if (milliseconds == impl_->interval) return;
  impl_->interval = milliseconds;
  impl_->Restart();
}

bool TTimer::Enabled() const {
  return impl_->enabled;
}

void TTimer::SetEnabled(bool enabled) {
  if (enabled == impl_->enabled) return;
  impl_->enabled = enabled;
  impl_->Restart();
}

void TTimer::SetOnTimer(std::function<void()> handler) {
  impl_->onTimer = std::move(handler);
  impl_->Restart();
}

std::optional<std::int64_t> TTimer::RemainingTime() const {
  return impl_->RemainingTime();
}

void TTimer::SetStartPermission(std::function<bool()> permitted) {
  StartPermission() = std::move(permitted);
}

void TTimer::SetLongestSystemPeriod(std::uint32_t milliseconds) {
  LongestSystemPeriod() = std::clamp<std::uint32_t>(milliseconds, 1, kLongestQtInterval);
}

}  // namespace brannoc
