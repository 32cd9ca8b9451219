// The window timer: calls OnTimer every Interval milliseconds while Enabled and Interval is not 0.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <optional>

namespace brannoc {

class Timer : public QObject {
 public:
  // Enabled, Interval 1000; starts ticking as soon as OnTimer is set.
  explicit Timer(QObject* owner = nullptr);
  ~Timer() override;

  std::uint32_t Interval() const;
  // The same value keeps the running countdown; another value stops the timer and, unless it is 0,
  // starts it again with a whole new interval. When the system refuses to start it, the timer stays
  // stopped with the value stored, and EOutOfResources "Not enough timers available" is thrown.
  void SetInterval(std::uint32_t milliseconds);

  bool Enabled() const;
  void SetEnabled(bool enabled);

  // Sets the tick handler (run through DispatchEvent with this timer as sender) and (re)starts
  // the timer as SetInterval would.
  void SetOnTimer(std::function<void()> handler);

  // Milliseconds until the next tick; nullopt while stopped. For tests and diagnostics.
  std::optional<std::int64_t> RemainingTime() const;

  // Test seam: when set, asked before each start; returning false makes the system refuse it.
  static void SetStartPermission(std::function<bool()> permitted);

  // Intervals above this many milliseconds run as a chain of shorter system timer periods, ticking
  // only once the whole interval has passed. Defaults to, and is capped at, 2^31 - 1, the most the
  // system timer takes. Test seam: a small value exercises the chain quickly. Takes effect at the
  // next start.
  static void SetLongestSystemPeriod(std::uint32_t milliseconds);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace brannoc
