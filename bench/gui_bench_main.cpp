// The main of the window's benchmarks: no port leads to a real device, the window runs offscreen
// unless a display or a Qt platform is given, and the application is set up as the program's.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <string>

#include "platform/qt/application.h"

int main(int argc, char** argv) {
  // A benchmark maps the ports it sends to itself; no other may ever lead to a real device.
  for (int c = 1; c <= 9; ++c)
    qputenv(("BRANNOC_COM" + std::to_string(c)).c_str(), "/nonexistent/brannoc-unmapped");
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  brannoc::Application().Initialize();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
