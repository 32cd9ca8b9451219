// Sending at a typed interval, seen on a pseudo-terminal that stands in for COM1. The margins are
// wide: the test proves that messages come and stop, not how precisely (see the benchmark).
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>
#include <string>

#include "platform/qt/timer.h"
#include "tests/window/support/pty.h"
#include "tests/window/support/qt_test_environment.h"
#include "transmit/send_cycle.h"
#include "window/form1.h"

namespace brannoc {
namespace {

constexpr std::size_t kDravelLength = 116;  // the format selected at start

class RateSending : public ::testing::Test {
 protected:
  RateSending() {
    SendEnabled = false;
    line.MapAs('1');
  }
  ~RateSending() override {
    SendEnabled = false;
    test::UnmapAllPorts();
  }

  // Runs the event loop for up to `milliseconds`, collecting what arrives, until `enough` bytes
  // have come.
  std::string Collect(int milliseconds, std::size_t enough) {
    std::string received;
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < milliseconds && received.size() < enough) {
      QTest::qWait(10);
      received += line.TakeReceived();
    }
    return received;
  }

  test::Pty line;
  TForm1 form;
};

TEST_F(RateSending, SendsAtTheTypedIntervalUntilDontSend) {
  form.IntervalEdit->setText("100");
  QTest::mouseClick(form.RadioButton4, Qt::LeftButton);
  ASSERT_TRUE(SendEnabled);

  const std::string sent = Collect(5000, 3 * kDravelLength);
  EXPECT_GE(sent.size(), 3 * kDravelLength);
  EXPECT_EQ(sent.size() % kDravelLength, 0u);

  QTest::mouseClick(form.RadioButton1, Qt::LeftButton);
  ASSERT_FALSE(SendEnabled);
  line.TakeReceived();
  EXPECT_EQ(Collect(1500, 1), "");
  EXPECT_EQ(form.Timer1->Interval(), 100u);
}

// An entry that truncates to 0 stops the timer: nothing goes out although the switch is on.
TEST_F(RateSending, ZeroIntervalSendsNothing) {
  form.IntervalEdit->setText("0.5");
  QTest::mouseClick(form.RadioButton4, Qt::LeftButton);
  ASSERT_TRUE(SendEnabled);
  EXPECT_EQ(Collect(1500, 1), "");
}

}  // namespace
}  // namespace brannoc
