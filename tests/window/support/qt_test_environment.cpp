/*
 * Static initialisation unmaps the ports and registers a gtest environment, which builds the
 * QApplication before the first test and destroys it after the last. The helpers below both depend
 * on its event loop. WaitUntil spins that loop itself, while WhenModalAppearsImpl only arms a
 * polling timer and returns, so a test calls it before the blocking exec() whose nested loop then
 * fires the timer.
 */
#include "tests/window/support/qt_test_environment.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QPointer>
#include <QTest>
#include <memory>
#include <string>

#include "platform/qt/application.h"

namespace brannoc::test {
namespace {

void SetVariable(const char* name, const char* value, bool overwrite) {
  if (overwrite || !qEnvironmentVariableIsSet(name)) qputenv(name, value);
}

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Qt picks its platform while QApplication is constructed, so this comes first; a value
    // already in the environment wins.
    SetVariable("QT_QPA_PLATFORM", "offscreen", false);
    application_ = std::make_unique<QApplication>(argc_, argv_);
    Application().Initialize();
  }
  void TearDown() override { application_.reset(); }

 private:
  // QApplication keeps referring to argc and argv, so they live here, declared before it and
  // destroyed after it.
  int argc_ = 1;
  char name_[16] = "window_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> application_;
};

// Runs before any test and before any window or tick exists.
const bool kPortsUnmapped = [] {
  UnmapAllPorts();
  ::testing::AddGlobalTestEnvironment(new QtEnvironment);
  return true;
}();

// A window that stays open after the test acted on it (say, behind a box of its own) would block
// the test for ever; it fails instead.
void CloseIfStillOpen(QWidget* modal, int timeoutMs) {
  QTimer::singleShot(timeoutMs, [guard = QPointer<QWidget>(modal)] {
    if (!guard || !guard->isVisible()) return;
    ADD_FAILURE() << "a modal window stayed open";
    // Boxes stacked above the guarded window go first, topmost first.
    while (QWidget* top = QApplication::activeModalWidget()) {
      if (top == guard) break;
      top->close();
    }
    guard->close();
  });
}

}  // namespace

void WhenModalAppearsImpl(const std::function<bool(QWidget*)>& act, int timeoutMs) {
  auto* poll = new QTimer;
  auto elapsed = std::make_shared<QElapsedTimer>();
  elapsed->start();
  QObject::connect(poll, &QTimer::timeout, [poll, act, elapsed, timeoutMs] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && poll->isActive()) {
      // Stopped while `act` runs: a nested event loop inside it would otherwise fire this timer
      // and act again.
      poll->stop();
      if (act(modal)) {
        poll->deleteLater();
        CloseIfStillOpen(modal, timeoutMs);
        return;
      }
      poll->start();
    }
    if (elapsed->elapsed() > timeoutMs) {
      poll->stop();
      poll->deleteLater();
      ADD_FAILURE() << "the expected modal window did not appear";
      if (modal) modal->close();
    }
  });
  poll->start(5);
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!done()) {
    // Checked after `done`, so a condition that already holds succeeds even with a zero limit.
    if (elapsed.elapsed() > timeoutMs) return false;
    QTest::qWait(5);
  }
  return true;
}

}  // namespace brannoc::test
