// Start-up to a shown window, and the resident memory of the idle program, as figures.
// Runs offscreen unless a display is given.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <fstream>
#include <memory>
#include <string>

#include "tests/support/system_serial.h"
#include "window/qt/main_window.h"

namespace {

// Resident set size of this process in KiB, from the kernel's status file.
double ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

void RunEventsFor(int milliseconds) {
  QEventLoop loop;
  QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
  loop.exec();
}

void BM_StartupToShownWindow(benchmark::State& state) {
  for (auto _ : state) {
    auto form = std::make_unique<brannoc::MainWindow>(brannoc::test::SystemSerial());
    form->show();
    QCoreApplication::processEvents();
    benchmark::DoNotOptimize(form->isVisible());
    state.PauseTiming();
    form.reset();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartupToShownWindow)->Unit(benchmark::kMillisecond);

// The window shown and left alone over a few ticks with sending off.
void BM_IdleResidentMemory(benchmark::State& state) {
  for (auto _ : state) {
    brannoc::MainWindow form{brannoc::test::SystemSerial()};
    form.show();
    RunEventsFor(2500);
    state.counters["rss_kib"] = ResidentKiB();
  }
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
