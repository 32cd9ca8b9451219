// What a test does to a running line from another thread (the control socket's commands), and how
// the line lets it: its engine reached between the line's own uses of it, and whether the line is
// silenced.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <variant>

#include "transmit/answer/line.h"
#include "transmit/modbus/line.h"

namespace brannoc::cli {

// The engine that answers on a line: text rules, or the slaves of a Modbus declaration.
using AnsweringEngine = std::variant<answer::Line, modbus::ModbusLine>;

class LineControl {
 public:
  // Calls `use` with the line's engine (nullptr while none answers: a line that only ticks, or one
  // whose run has not begun or has ended), the line's thread kept off the engine meanwhile; returns
  // what it returns. From any thread but the line's.
  template <class Use>
  decltype(auto) WithEngine(Use&& use) {
    const std::lock_guard lock(mutex_);
    return std::forward<Use>(use)(engine_);
  }
  // The same, but waiting up to `wait` for an engine when none answers yet: a run says it is ready
  // once its lines' threads are there, a moment before each has made its engine.
  template <class Use>
  decltype(auto) WithEngine(Use&& use, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    attached_.wait_for(lock, wait, [this] { return engine_ != nullptr || ended_; });
    return std::forward<Use>(use)(engine_);
  }

  // A silenced line neither answers nor ticks: what arrives is dropped, and ticks that fall due
  // pass unsent and unreported. From any thread.
  void Silence(bool silenced) { silenced_ = silenced; }
  bool Silenced() const { return silenced_; }

  // For the line's thread: an exchange taken from the engine that falls due at `due` (its reply's
  // time, or at once), and later the report of the oldest one taken, in the same order. What the
  // line was asked is told only as each exchange is reported, after its reply went out.
  void Taken(std::chrono::steady_clock::time_point due) {
    const std::lock_guard lock(reportMutex_);
    unreported_.push_back(due);
  }
  void Reported() {
    {
      const std::lock_guard lock(reportMutex_);
      if (!unreported_.empty()) unreported_.pop_front();
    }
    reported_.notify_all();
  }
  // Waits, at most `bound`, until every exchange due by `by` is reported, so that a test that has
  // read a reply finds its exchange told. From any thread.
  void AwaitReported(std::chrono::steady_clock::time_point by, std::chrono::milliseconds bound) {
    std::unique_lock lock(reportMutex_);
    reported_.wait_for(lock, bound,
                       [&] { return unreported_.empty() || unreported_.front() > by; });
  }

  // For the line's thread: held while it uses the engine.
  [[nodiscard]] std::unique_lock<std::mutex> Hold() { return std::unique_lock(mutex_); }
  // For the line's thread: the engine others reach from now on (nullptr at the end of its run).
  void Attach(AnsweringEngine* engine) {
    {
      const std::lock_guard lock(mutex_);
      ended_ = ended_ || (engine_ != nullptr && engine == nullptr);
      engine_ = engine;
    }
    attached_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable attached_;
  AnsweringEngine* engine_ = nullptr;
  bool ended_ = false;  // an engine was there and its run has ended
  std::atomic<bool> silenced_{false};
  std::mutex reportMutex_;
  std::condition_variable reported_;
  std::deque<std::chrono::steady_clock::time_point> unreported_;
};

}  // namespace brannoc::cli
