// The window timer on QTimer.
//
// QTimer takes its interval as an int and silently truncates larger values, so intervals above
// 2^31 - 1 ms are run as a LongInterval, a chain of shorter single shots.
#include "platform/qt/timer.h"

#include <QTimer>
#include <algorithm>
#include <limits>

#include "platform/long_interval.h"
#include "platform/qt/dispatch.h"
#include "platform/sysutils.h"

namespace brannoc {
namespace {

constexpr std::uint32_t kLongestQtInterval = std::numeric_limits<int>::max();

std::uint32_t& LongestSystemPeriod() {
  static std::uint32_t longest = kLongestQtInterval;
  return longest;
}

std::function<bool()>& StartPermission() {
  static std::function<bool()> permitted;
  return permitted;
}

}  // namespace

struct Timer::Impl {
  explicit Impl(Timer* owner) : self(owner) {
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
      longDeadline.emplace(interval);
      ArmTowardsDeadline();
    }
  }

  void ArmTowardsDeadline() {
    qtimer.setSingleShot(true);
    qtimer.start(static_cast<int>(longDeadline->NextPeriod(LongestSystemPeriod())));
  }

  void OnQtTimeout() {
    if (longDeadline) {
      const bool passed = longDeadline->Passed();
      ArmTowardsDeadline();
      if (!passed) return;
    }
    // A copy, so that a handler that replaces the tick handler does not destroy itself mid-call.
    const auto handler = onTimer;
    DispatchEvent(self, handler);
  }

  std::optional<std::int64_t> RemainingTime() const {
    if (!qtimer.isActive()) return std::nullopt;
    if (longDeadline) return longDeadline->Remaining();
    return qtimer.remainingTime();
  }

  Timer* self;
  QTimer qtimer;
  std::uint32_t interval = 1000;
  bool enabled = true;
  std::function<void()> onTimer;
  std::optional<LongInterval> longDeadline;
};

Timer::Timer(QObject* owner) : QObject(owner), impl_(new Impl(this)) {}

Timer::~Timer() {
  impl_->Stop();
  delete impl_;
}

std::uint32_t Timer::Interval() const {
  return impl_->interval;
}

void Timer::SetInterval(std::uint32_t milliseconds) {
  if (milliseconds == impl_->interval) return;
  impl_->interval = milliseconds;
  impl_->Restart();
}

bool Timer::Enabled() const {
  return impl_->enabled;
}

void Timer::SetEnabled(bool enabled) {
  if (enabled == impl_->enabled) return;
  impl_->enabled = enabled;
  impl_->Restart();
}

void Timer::SetOnTimer(std::function<void()> handler) {
  impl_->onTimer = std::move(handler);
  impl_->Restart();
}

std::optional<std::int64_t> Timer::RemainingTime() const {
  return impl_->RemainingTime();
}

void Timer::SetStartPermission(std::function<bool()> permitted) {
  StartPermission() = std::move(permitted);
}

void Timer::SetLongestSystemPeriod(std::uint32_t milliseconds) {
  LongestSystemPeriod() = std::clamp<std::uint32_t>(milliseconds, 1, kLongestQtInterval);
}

}  // namespace brannoc
