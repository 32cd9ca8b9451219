// Sending at a typed interval, seen on a pseudo-terminal that stands in for COM1. The margins are
// wide: the test proves that messages come and stop, not how precisely (see the benchmark).
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>
#include <string>

#include "platform/qt/timer.h"
#include "tests/support/pty_pair.h"
#include "tests/support/system_serial.h"
#include "tests/window/support/qt_test_environment.h"
#include "transmit/tick.h"
#include "window/qt/main_window.h"

namespace brannoc {
namespace {

constexpr std::size_t kDravelLength = 116;  // the format selected at start

class RateSending : public ::testing::Test {
 protected:
  RateSending() { line.MapAs('1'); }

  // Runs the event loop for up to `milliseconds`, collecting what arrives, until `enough` bytes
  // have come.
  std::string Collect(int milliseconds, std::size_t enough) {
    std::string received;
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < milliseconds && received.size() < enough) {
      QTest::qWait(10);
      received += line.TakeAvailable();
    }
    return received;
  }

  test::PtyPair line;
  MainWindow form{test::SystemSerial()};
};

TEST_F(RateSending, SendsAtTheTypedIntervalUntilDontSend) {
  form.intervalEdit->setText("100");
  QTest::mouseClick(form.typedIntervalButton, Qt::LeftButton);
  ASSERT_TRUE(form.Sender().sending);

  const std::string sent = Collect(5000, 3 * kDravelLength);
  EXPECT_GE(sent.size(), 3 * kDravelLength);
  EXPECT_EQ(sent.size() % kDravelLength, 0u);

  QTest::mouseClick(form.dontSendButton, Qt::LeftButton);
  ASSERT_FALSE(form.Sender().sending);
  line.TakeAvailable();
  EXPECT_EQ(Collect(1500, 1), "");
  EXPECT_EQ(form.sendTimer->Interval(), 100u);
}

// An entry that truncates to 0 stops the timer: nothing goes out although the switch is on.
TEST_F(RateSending, ZeroIntervalSendsNothing) {
  form.intervalEdit->setText("0.5");
  QTest::mouseClick(form.typedIntervalButton, Qt::LeftButton);
  ASSERT_TRUE(form.Sender().sending);
  EXPECT_EQ(Collect(1500, 1), "");
}

}  // namespace
}  // namespace brannoc
