// The send-rate control driven through the real widgets: the sending switch and the timer interval
// after each operator action, typing, the kept or restarted countdown, refused timer starts and
// the locale's decimal separator.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QTest>
#include <functional>
#include <string>
#include <vector>

#include "platform/qt/application.h"
#include "platform/qt/decimal_separator.h"
#include "platform/qt/timer.h"
#include "tests/support/system_serial.h"
#include "tests/window/support/qt_test_environment.h"
#include "transmit/tick.h"
#include "window/qt/main_window.h"

namespace brannoc {
namespace {

// The tests act on the form's radio buttons and interval edit, then read back two separate
// results: whether the sender is switched on, and the interval and countdown of the timer.
// RateControl collects messages in shownMessages and can make timer starts fail, while the table
// test runs one action from each starting state. The message presenter, start permission and
// decimal symbol source are set outside the form and outlive it, so each must be put back after
// use. The function here delivers its event synchronously, so the form has handled the change when
// it returns.
void AnnounceLocaleChange() {
  QEvent change(QEvent::LocaleChange);
  QCoreApplication::sendEvent(QCoreApplication::instance(), &change);
}

// A form as it is at program start, with the message box replaced by a recorder.
class RateControl : public ::testing::Test {
 protected:
  // The form is a member, so it is already built when the recorder is installed. It has to be
  // shown before Select can send it mouse clicks.
  RateControl() {
    Application().SetMessagePresenter(
        [this](QMessageBox::Icon, const QString&, const QString& text) {
          shownMessages.push_back(text.toStdString());
        });
    form.show();
  }
  // The recorder captures this, so it must be removed before the fixture is gone. Clearing the
  // permission here also covers tests that end with starts still refused.
  ~RateControl() override {
    Timer::SetStartPermission(nullptr);
    Application().SetMessagePresenter({});
  }

  void Select(QRadioButton* button) {
    QTest::mouseClick(button, Qt::LeftButton);
    // The check concerns the button alone: it must end up checked even when the timer start behind
    // the click is refused, which the refusal tests rely on.
    ASSERT_TRUE(button->isChecked()) << button->text().toStdString();
  }
  void SetEditText(const char* text) { form.intervalEdit->setText(QString::fromLatin1(text)); }

  std::uint32_t Interval() const { return form.sendTimer->Interval(); }
  std::int64_t Remaining() const { return form.sendTimer->RemainingTime().value_or(-1); }
  bool Running() const { return form.sendTimer->RemainingTime().has_value(); }

  // Running() is asked first because Remaining() gives -1 for a stopped timer, which would count
  // as below any limit.
  void WaitForCountdownBelow(std::int64_t milliseconds) {
    ASSERT_TRUE(test::WaitUntil([&] { return Running() && Remaining() < milliseconds; }, 10000));
  }

  // Refuses the next `count` timer starts (all of them with a negative count).
  void RefuseStarts(int count) {
    // Only a call that finds the count at exactly 0 is granted. With 1, the first start is refused
    // and the second, the fallback's, is granted; from -1 the count moves away from 0, so each
    // start is refused.
    Timer::SetStartPermission([count]() mutable { return count-- == 0; });
  }

  MainWindow form{test::SystemSerial()};
  std::vector<std::string> shownMessages;
};

// ---- The switch and the interval after each action, row by row ----

enum class Start { kAtStart, kOneSecond, kFiveSeconds, kEnterTime };
enum class Action { kDontSend, kOneSecond, kFiveSeconds, kEnterTime, kEditText };

struct StateRow {
  const char* name;
  Start start;
  const char* editBefore;  // the edit's text, typed before the starting state is reached
  Action action;
  const char* editAfter;  // the new text, for kEditText
  std::uint32_t interval;
  bool sending;
};

// Google Test finds this overload by argument type and prints the row's name in failure messages
// instead of the bytes of the struct.
void PrintTo(const StateRow& row, std::ostream* os) {
  *os << row.name;
}

// A valid entry loses its fraction and keeps its low 32 bits: 250.9 gives 250, -1 gives
// 4294967295, and 4294967296, which is 2 to the 32nd, gives 0. Text that is no number, or one too
// large such as 1e19, sets 5000. Editing never touches the switch. Choosing Enter time turns it on
// only when the entry is valid and otherwise leaves it as it was, hence false from the start but
// true after one second.
const StateRow kStateTable[] = {
    {"DontSendAfterOneSecond", Start::kOneSecond, "", Action::kDontSend, "", 1000, false},
    {"DontSendAfterEnterTime", Start::kEnterTime, "250", Action::kDontSend, "", 250, false},
    {"OneSecondFromStart", Start::kAtStart, "", Action::kOneSecond, "", 1000, true},
    {"OneSecondAfterEnterTime", Start::kEnterTime, "250", Action::kOneSecond, "", 1000, true},
    {"FiveSecondsFromStart", Start::kAtStart, "", Action::kFiveSeconds, "", 5000, true},
    {"EnterTime250", Start::kAtStart, "250", Action::kEnterTime, "", 250, true},
    {"EnterTimeWithFraction", Start::kAtStart, "250.9", Action::kEnterTime, "", 250, true},
    {"EnterTimeBetweenSpaces", Start::kAtStart, " 250 ", Action::kEnterTime, "", 250, true},
    {"EnterTimeMinusOneWraps", Start::kAtStart, "-1", Action::kEnterTime, "", 4294967295u, true},
    {"EnterTime2To32IsZero", Start::kAtStart, "4294967296", Action::kEnterTime, "", 0, true},
    {"EnterTimeLettersAfterNumber", Start::kAtStart, "250ms", Action::kEnterTime, "", 5000, false},
    {"EnterTimeBeyond64Bits", Start::kAtStart, "1e19", Action::kEnterTime, "", 5000, false},
    {"EnterTimeEmptyFromStart", Start::kAtStart, "", Action::kEnterTime, "", 5000, false},
    {"EnterTimeEmptyFromOneSecond", Start::kOneSecond, "", Action::kEnterTime, "", 5000, true},
    {"EnterTimeInvalidFromFiveSeconds", Start::kFiveSeconds, "abc", Action::kEnterTime, "", 5000,
     true},
    {"EditAtStart", Start::kAtStart, "", Action::kEditText, "300", 300, false},
    {"EditWhileOneSecond", Start::kOneSecond, "", Action::kEditText, "300", 300, true},
    {"EditWhileFiveSeconds", Start::kFiveSeconds, "", Action::kEditText, "300", 300, true},
    {"EditWhileEnterTime", Start::kEnterTime, "250", Action::kEditText, "300", 300, true},
    {"EditInvalidAtStart", Start::kAtStart, "", Action::kEditText, "1,000", 5000, false},
    {"EditInvalidWhileOneSecond", Start::kOneSecond, "", Action::kEditText, "x", 5000, true},
    {"EditEmptiedWhileEnterTime", Start::kEnterTime, "250", Action::kEditText, "", 5000, true},
};

class RateStateTable : public RateControl, public ::testing::WithParamInterface<StateRow> {
 protected:
  QRadioButton* ButtonFor(Start start) {
    switch (start) {
      case Start::kOneSecond:
        return form.oneSecondButton;
      case Start::kFiveSeconds:
        return form.fiveSecondsButton;
      case Start::kEnterTime:
        return form.typedIntervalButton;
      // The starting state needs no click; the null returned for it makes the test skip the
      // selection.
      case Start::kAtStart:
        break;
    }
    return nullptr;
  }

  void Perform(const StateRow& row) {
    switch (row.action) {
      case Action::kDontSend:
        return Select(form.dontSendButton);
      case Action::kOneSecond:
        return Select(form.oneSecondButton);
      case Action::kFiveSeconds:
        return Select(form.fiveSecondsButton);
      case Action::kEnterTime:
        return Select(form.typedIntervalButton);
      case Action::kEditText:
        return SetEditText(row.editAfter);
    }
  }
};

TEST_P(RateStateTable, LeavesTheIntervalAndTheSwitch) {
  const StateRow& row = GetParam();
  // The text goes in before the starting button is chosen, because Enter time takes its interval
  // from the edit at the moment it is selected.
  SetEditText(row.editBefore);
  if (QRadioButton* button = ButtonFor(row.start)) Select(button);
  Perform(row);
  EXPECT_EQ(Interval(), row.interval);
  EXPECT_EQ(form.Sender().sending, row.sending);
  // An invalid entry falls back silently, so no row may produce a message.
  EXPECT_TRUE(shownMessages.empty());
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Actions, RateStateTable, ::testing::ValuesIn(kStateTable),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Typing ----

TEST_F(RateControl, TypingSetsTheIntervalAtEveryKeystroke) {
  std::vector<std::uint32_t> seen;
  // Connected after the form's own handler, so it sees what each change left.
  QObject::connect(form.intervalEdit, &QLineEdit::textChanged, [&] { seen.push_back(Interval()); });
  QTest::keyClicks(form.intervalEdit, "2500");
  for (int i = 0; i < 4; ++i) QTest::keyClick(form.intervalEdit, Qt::Key_Backspace);
  // The four digits give 2, 25, 250 and 2500, three backspaces go back through 250, 25 and 2, and
  // the fourth leaves an empty edit, which counts as invalid and gives 5000.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{2, 25, 250, 2500, 250, 25, 2, 5000}));
  EXPECT_FALSE(form.Sender().sending);
}

TEST_F(RateControl, EntriesThatTruncateToZeroStopTheTimer) {
  Select(form.oneSecondButton);
  for (const char* text : {"0", "0.5", "-0.9", "4294967296"}) {
    SCOPED_TRACE(text);
    // A valid interval first sets the timer running again, so that each stop is the work of the
    // entry under test and not left over from the one before.
    SetEditText("1000");
    SetEditText(text);
    EXPECT_EQ(Interval(), 0u);
    EXPECT_FALSE(Running());
    EXPECT_TRUE(form.Sender().sending);
  }
}

// ---- The countdown: kept when the interval does not change, restarted when it does ----

TEST_F(RateControl, OneSecondFromStartKeepsTheRunningCountdown) {
  WaitForCountdownBelow(700);
  // A restart would put the countdown back near 1000, well above this value of less than 700.
  const std::int64_t before = Remaining();
  Select(form.oneSecondButton);
  EXPECT_LE(Remaining(), before);
  EXPECT_TRUE(form.Sender().sending);
}

TEST_F(RateControl, FiveSecondsRestartsTheCountdown) {
  Select(form.fiveSecondsButton);
  // The countdown running since the start had at most 1000 left, so more than 4000 can come only
  // from a fresh start at 5000.
  EXPECT_GT(Remaining(), 4000);
}

TEST_F(RateControl, BackToEnterTimeResumesWithoutRestartingTheCountdown) {
  SetEditText("3000");
  Select(form.typedIntervalButton);
  WaitForCountdownBelow(2500);
  const std::int64_t before = Remaining();
  // Don't send turns off the switch alone and leaves the timer counting at 3000, so returning to
  // Enter time finds the interval unchanged.
  Select(form.dontSendButton);
  EXPECT_FALSE(form.Sender().sending);
  Select(form.typedIntervalButton);
  EXPECT_LE(Remaining(), before);
  EXPECT_EQ(Interval(), 3000u);
  EXPECT_TRUE(form.Sender().sending);
}

// ---- Refused timer starts ----

struct RefusedButtonCase {
  const char* name;
  // A pointer to member, because the cases are made before any form exists; the test applies it to
  // its own form.
  QRadioButton* MainWindow::*button;
  std::uint32_t interval;
};

void PrintTo(const RefusedButtonCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedButton : public RateControl,
                      public ::testing::WithParamInterface<RefusedButtonCase> {};

// The refusal reaches the exception display; the switch stays off and the timer stopped with the
// new value, so choosing the same value again later starts nothing.
TEST_P(RefusedButton, ShowsTheRefusalAndLeavesTheSwitch) {
  QRadioButton* button = form.*GetParam().button;
  // 300 differs from both 1000 and 5000, so either button has to change the interval and therefore
  // ask for a timer start.
  SetEditText("300");
  RefuseStarts(-1);
  Select(button);
  EXPECT_EQ(shownMessages, std::vector<std::string>{"Not enough timers available."});
  EXPECT_FALSE(form.Sender().sending);
  EXPECT_EQ(Interval(), GetParam().interval);
  EXPECT_FALSE(Running());

  Timer::SetStartPermission(nullptr);
  // Going through Don't send makes the second choice of the button a real change of selection. The
  // interval already has the button's value, so no start is attempted, nothing can be refused, and
  // the switch comes on with the timer still stopped.
  Select(form.dontSendButton);
  Select(button);
  EXPECT_TRUE(form.Sender().sending);
  EXPECT_FALSE(Running());
  EXPECT_EQ(shownMessages.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Buttons, RefusedButton,
    ::testing::Values(RefusedButtonCase{"OneSecond", &MainWindow::oneSecondButton, 1000},
                      RefusedButtonCase{"FiveSeconds", &MainWindow::fiveSecondsButton, 5000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RateControl, EditFallsBackToFiveSecondsWhenTheTimerRefuses) {
  // The one refusal falls on the start at 400, and the fallback's start at 5000 is then granted.
  RefuseStarts(1);
  SetEditText("400");
  EXPECT_EQ(Interval(), 5000u);
  EXPECT_GT(Remaining(), 4000);
  EXPECT_TRUE(shownMessages.empty());
}

TEST_F(RateControl, EnterTimeFallsBackWithoutSwitchingOnWhenTheTimerRefuses) {
  SetEditText("400");
  // Choosing one second moves the interval away from 400, so that Enter time must start the timer
  // again and meets the refusal; Don't send then makes sure the switch is off beforehand.
  Select(form.oneSecondButton);
  Select(form.dontSendButton);
  RefuseStarts(1);
  Select(form.typedIntervalButton);
  EXPECT_EQ(Interval(), 5000u);
  EXPECT_GT(Remaining(), 4000);
  EXPECT_FALSE(form.Sender().sending);
  EXPECT_TRUE(shownMessages.empty());
}

TEST_F(RateControl, RefusedFallbackReachesTheExceptionDisplay) {
  RefuseStarts(-1);
  SetEditText("400");
  // Two starts are refused, at 400 and at the fallback of 5000, but one message appears: the first
  // refusal leads to the fallback and only the second is shown.
  EXPECT_EQ(shownMessages, std::vector<std::string>{"Not enough timers available."});
  EXPECT_EQ(Interval(), 5000u);
  EXPECT_FALSE(Running());
}

// The fallback is then the same value, which starts nothing and shows nothing.
TEST_F(RateControl, RefusedFiveThousandStaysStoppedSilently) {
  RefuseStarts(-1);
  SetEditText("5000");
  EXPECT_TRUE(shownMessages.empty());
  EXPECT_EQ(Interval(), 5000u);
  EXPECT_FALSE(Running());
}

// ---- The locale's decimal separator ----

TEST_F(RateControl, FollowsTheDecimalSeparatorAnnouncedByTheSystem) {
  SetDecimalSymbolSource([] { return QStringLiteral(","); });
  AnnounceLocaleChange();
  SetEditText("1,5");
  // With the comma in force, "1,5" is one and a half and truncates to 1, while "1.5" below is no
  // longer a number and falls back to 5000.
  EXPECT_EQ(Interval(), 1u);
  SetEditText("1.5");
  EXPECT_EQ(Interval(), 5000u);

  // The fixture's destructor does not reset this source, so the test does it and announces the
  // change again; "2.5" giving 2 shows that the point is back in force.
  SetDecimalSymbolSource({});
  AnnounceLocaleChange();
  SetEditText("2.5");
  EXPECT_EQ(Interval(), 2u);
}

}  // namespace
}  // namespace brannoc
