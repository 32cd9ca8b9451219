// The send period as it shows on the line: the window sends at a typed interval to a
// pseudo-terminal mapped as COM1, a reader thread stamps each message's arrival, and the figures
// are the error of each period against the interval and the drift over the run.
//
// Counters (milliseconds unless named _us): median_error, error_p05 and error_p95 (spread),
// max_abs_error; drift_us_per_tick, the slope of a straight line through arrival time against tick
// index minus the interval; late_half_minus_early_half, the mean period error of the second half
// of the run minus that of the first (a drift growing with the tick count shows here).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QRadioButton>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/system_serial.h"
#include "transmit/period_summary.h"
#include "transmit/tick.h"
#include "window/qt/main_window.h"

namespace {

using brannoc::Percentile;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDravelLength = 116;  // the format selected at start

// COM1 on a pseudo-terminal (its slave held open, so the line never hangs up between ticks), every
// other port on a path that does not exist.
class PtyLine {
 public:
  PtyLine() {
    char name[PATH_MAX] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty");
    termios raw{};
    tcgetattr(slave_, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave_, TCSANOW, &raw);
    for (int c = 2; c <= 9; ++c) {
      setenv(("BRANNOC_COM" + std::to_string(c)).c_str(), "/nonexistent/brannoc-unmapped", 1);
    }
    setenv("BRANNOC_COM1", name, 1);
  }
  ~PtyLine() {
    close(slave_);
    close(master_);
  }
  int Master() const { return master_; }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// Stamps the arrival of each message's first bytes on the master side, on a thread of its own so
// that the stamps do not wait for the GUI thread.
class ArrivalRecorder {
 public:
  explicit ArrivalRecorder(int master) : master_(master), thread_([this] { Run(); }) {}
  ~ArrivalRecorder() {
    stop_ = true;
    thread_.join();
  }
  std::size_t Count() const { return count_; }
  std::vector<Clock::time_point> Take() {
    std::lock_guard lock(mutex_);
    count_ = 0;
    bytes_ = 0;
    return std::exchange(arrivals_, {});
  }

 private:
  void Run() {
    char chunk[4096];
    while (!stop_) {
      pollfd ready{master_, POLLIN, 0};
      if (poll(&ready, 1, 20) <= 0) continue;
      const ssize_t n = read(master_, chunk, sizeof chunk);
      if (n > 0) Record(Clock::now(), static_cast<std::size_t>(n));
    }
  }
  void Record(Clock::time_point now, std::size_t n) {
    std::lock_guard lock(mutex_);
    if (bytes_ % kDravelLength == 0) {
      arrivals_.push_back(now);
      ++count_;
    }
    bytes_ += n;
  }

  int master_;
  std::mutex mutex_;
  std::vector<Clock::time_point> arrivals_;
  std::size_t bytes_ = 0;
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs the event loop until `done` holds or `limit` has passed.
void RunLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QEventLoop loop;
  QTimer poll;
  const auto deadline = Clock::now() + limit;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (done() || Clock::now() > deadline) loop.quit();
  });
  poll.start(5);
  loop.exec();
}

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Mean(const std::vector<double>& values, std::size_t from, std::size_t to) {
  return std::accumulate(values.begin() + from, values.begin() + to, 0.0) /
         static_cast<double>(to - from);
}

// Least-squares slope of arrival time (ms) against tick index.
double Slope(const std::vector<double>& times) {
  const double n = static_cast<double>(times.size());
  const double meanIndex = (n - 1) / 2;
  const double meanTime = Mean(times, 0, times.size());
  double covariance = 0;
  double variance = 0;
  for (std::size_t i = 0; i < times.size(); ++i) {
    const double di = static_cast<double>(i) - meanIndex;
    covariance += di * (times[i] - meanTime);
    variance += di * di;
  }
  return covariance / variance;
}

void Report(benchmark::State& state, const std::vector<Clock::time_point>& arrivals,
            double interval) {
  std::vector<double> times;
  for (const auto& at : arrivals) times.push_back(Milliseconds(at - arrivals.front()));
  std::vector<double> errors;
  for (std::size_t i = 1; i < times.size(); ++i)
    errors.push_back(times[i] - times[i - 1] - interval);
  const std::size_t half = errors.size() / 2;
  double maxAbs = 0;
  for (double e : errors) maxAbs = std::max(maxAbs, std::abs(e));
  state.counters["periods"] = static_cast<double>(errors.size());
  state.counters["median_error"] = Percentile(errors, 0.5);
  state.counters["error_p05"] = Percentile(errors, 0.05);
  state.counters["error_p95"] = Percentile(errors, 0.95);
  state.counters["max_abs_error"] = maxAbs;
  state.counters["drift_us_per_tick"] = (Slope(times) - interval) * 1000;
  state.counters["late_half_minus_early_half"] =
      Mean(errors, half, errors.size()) - Mean(errors, 0, half);
}

void BM_SendPeriod(benchmark::State& state) {
  const auto interval = static_cast<std::uint32_t>(state.range(0));
  const auto ticks = static_cast<std::size_t>(state.range(1));
  PtyLine line;
  ArrivalRecorder recorder(line.Master());
  for (auto _ : state) {
    brannoc::MainWindow form{brannoc::test::SystemSerial()};
    form.intervalEdit->setText(QString::number(interval));
    recorder.Take();
    const auto started = Clock::now();
    form.typedIntervalButton->click();
    const auto limit = std::chrono::milliseconds(interval * (ticks + 10) + 5000);
    RunLoopUntil([&] { return recorder.Count() >= ticks + 1; }, limit);
    form.dontSendButton->click();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    const auto arrivals = recorder.Take();
    if (arrivals.size() < ticks + 1) {
      state.SkipWithError("too few messages arrived");
      break;
    }
    Report(state, arrivals, interval);
  }
}

BENCHMARK(BM_SendPeriod)
    ->Args({250, 40})
    ->Args({10, 500})
    ->ArgNames({"interval_ms", "ticks"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
