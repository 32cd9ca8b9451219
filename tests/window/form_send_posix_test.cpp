// Ticks of the window's timer end to end: the window's settings, the send cycle and the serial
// backend, with COM1 mapped to a pseudo-terminal.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <vector>

#include "platform/qt/application.h"
#include "platform/qt/open_dialog.h"
#include "platform/qt/timer.h"
#include "tests/support/pty_pair.h"
#include "tests/support/system_serial.h"
#include "tests/window/support/qt_test_environment.h"
#include "transmit/messages.h"
#include "transmit/tick.h"
#include "window/qt/main_window.h"
#include "window/qt/radio_group.h"
#include "window/qt/status_line.h"

namespace brannoc {
namespace {

// Runs the window against a pseudo-terminal in place of COM1 and compares the bytes that reach the
// far end with what the window's controls ask for. Tests that need an exact number of ticks switch
// the timer off and call the tick themselves; others leave the timer running to go through its
// dispatch or its real timing. A worker does the writing while the window carries on, so an
// outcome has to be waited for, and the counts on the status line tell when it is in. Error
// messages are collected in `shown` instead of opening a box.
std::string MessageOf(int format) {
  return SampleMessageBytes(SampleMessages()[format]);
}

class FormSend : public ::testing::Test {
 protected:
  void SetUp() override {
    pty.MapAs('1');
    form = std::make_unique<MainWindow>(test::SystemSerial());
    Application().SetMessagePresenter(
        [this](QMessageBox::Icon, const QString&, const QString& text) { shown << text; });
    // The timer is already enabled at this point, so with the switch on it sends by itself as soon
    // as events are processed; a test that counts ticks must disable it first.
    form->Sender().sending = true;
  }
  void TearDown() override {
    // The window goes while the recorder is still installed, so an error reported during closing
    // cannot open a real box that waits for a click.
    form.reset();
    Application().SetMessagePresenter({});
  }

  // Runs one tick now, away from the timer, and waits until its outcome is on the status line.
  void Tick() {
    // Taken before the tick, since an outcome such as a skip is already counted when SendTimerTick
    // returns. A bad setting throws out of this helper instead of being waited for.
    const auto before = Shown();
    form->SendTimerTick();
    ASSERT_TRUE(test::WaitUntil([&] { return Shown() > before; }, 10000));
  }
  // How many outcomes the status line has shown.
  std::size_t Shown() const {
    const auto& totals = form->statusLine->Log().Totals();
    // All three outcomes count, so a tick that sends nothing still ends the wait in Tick.
    return totals.sent + totals.skipped + totals.failed;
  }

  // Indexes 0 to 2 are the sample messages in MessageOf's order; 3 sends the chosen file.
  void SelectFormat(int index) { form->formatGroup->Buttons()[index]->click(); }

  QString MakeFile(const QByteArray& content) {
    // The counter gives each file of a test its own name, file0.bin and then file1.bin, so a
    // second one does not overwrite the first.
    const QString path = folder.filePath(QString("file%1.bin").arg(files++));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    return QDir::toNativeSeparators(path);
  }

  test::PtyPair pty;
  // Reset in TearDown or earlier by the test, so the window is gone before `folder` deletes its
  // files, although it is declared ahead of it.
  std::unique_ptr<MainWindow> form;
  QStringList shown;
  QTemporaryDir folder;
  int files = 0;
};

TEST_F(FormSend, OneTickSendsTheChosenFormatsMessage) {
  form->sendTimer->SetEnabled(false);  // only the ticks below
  // The lengths are written out because MessageOf would silently follow a change to the sample
  // messages.
  const std::pair<int, std::size_t> formats[] = {{0, 116}, {1, 127}, {2, 91}};
  for (const auto& [format, length] : formats) {
    SelectFormat(format);
    Tick();
    const std::string received = pty.TakeReceived();
    EXPECT_EQ(received.size(), length) << "format " << format;
    EXPECT_EQ(received, MessageOf(format)) << "format " << format;
  }
  EXPECT_TRUE(shown.isEmpty());
}

TEST_F(FormSend, SpecialSendsTheChosenFileNotTheTypedOne) {
  form->sendTimer->SetEnabled(false);
  // 6 + 2 + 5 + 2 = 15 bytes; the line break and control characters show that the file goes out
  // byte for byte.
  const QByteArray chosen("chosen\r\nbytes\x01\x02", 15);
  form->openDialog->SetFileName(MakeFile(chosen));
  form->fileEdit->setText(MakeFile("typed"));
  SelectFormat(3);
  Tick();
  EXPECT_EQ(pty.TakeReceived(), chosen.toStdString());
}

TEST_F(FormSend, PortIsNamedByTheFirstCharacterOfItsText) {
  form->sendTimer->SetEnabled(false);
  form->portBox->setEditText("1 (adapter)");
  Tick();
  EXPECT_EQ(pty.TakeReceived(), MessageOf(0));
  // COM2 leads to no device here, so the tick ends as a failure and nothing may arrive on COM1's
  // line.
  form->portBox->setEditText("2");
  Tick();
  EXPECT_EQ(pty.TakeReceived(), "");
}

TEST_F(FormSend, BadSettingReachesTheDisplaySendsNothingAndTheNextTickAfterACorrectionSends) {
  form->sendTimer->SetEnabled(false);
  struct Case {
    QComboBox* box;
    QString bad;
    QString good;
    QString message;
  };
  // The baud rate is read from the whole text, so the message quotes 'abc'; the first character of
  // the frame code is read as a number by itself, so only 'a' is quoted.
  const Case cases[] = {
      {form->baudBox, "abc", "9600", "'abc' is not a valid integer value."},
      {form->frameBox, "abc", "7E1", "'a' is not a valid integer value."},
  };
  for (const Case& c : cases) {
    shown.clear();
    c.box->setEditText(c.bad);
    // A tick runs through the timer's dispatch, which hands what escapes to the display.
    form->sendTimer->SetEnabled(true);
    QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 1, 5000);
    // Stopped at once: a further tick would add a second message, or send by itself once the
    // setting is corrected and double the bytes expected below.
    form->sendTimer->SetEnabled(false);
    EXPECT_EQ(shown.value(0), c.message);
    EXPECT_EQ(pty.TakeReceived(), "");

    c.box->setEditText(c.good);
    Tick();
    EXPECT_EQ(pty.TakeReceived(), MessageOf(0));
  }
}

TEST_F(FormSend, StatusLineSaysWhatEachTickDid) {
  form->sendTimer->SetEnabled(false);
  Tick();
  pty.TakeReceived();
  EXPECT_THAT(form->statusLine->LastText().toStdString(),
              testing::MatchesRegex("[0-9:.]{12} sent 116 bytes to " + pty.SlavePath() +
                                    " \\(COM1\\), 9600 8N1, [0-9.]+ ms on the wire"));

  form->portBox->setEditText("2");  // unmapped in the tests: a device that does not exist
  Tick();
  EXPECT_TRUE(form->statusLine->LastText().endsWith(
      "COM2 is /nonexistent/brannoc-unmapped (from BRANNOC_COM2), which does not exist"))
      << form->statusLine->LastText().toStdString();

  form->portBox->setEditText("1");
  const int holder = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // A flock lock belongs to the open file description, so this one shuts out the window's own open
  // of the device even though both are in the same process.
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  Tick();
  ::close(holder);
  EXPECT_TRUE(form->statusLine->LastText().endsWith(
      QString::fromStdString(pty.SlavePath() + " is in use by another program")));

  form->baudBox->setEditText("abc");
  // Called directly, without the timer's dispatch, so the exception comes back to the test. The
  // status line has recorded it all the same, without the full stop that only the display adds.
  EXPECT_THROW(form->SendTimerTick(), EConvertError);
  EXPECT_TRUE(form->statusLine->LastText().endsWith("'abc' is not a valid integer value"));
  // The three failures are the missing device, the port in use and the bad baud rate.
  EXPECT_EQ(form->statusLine->CountsText(), "sent 1, skipped 0, failed 3");
  EXPECT_EQ(form->statusLine->Log().Recent().size(), 4u);
  EXPECT_TRUE(form->statusLine->toolTip().contains("is in use by another program"));
}

// A far end that stopped reading holds the worker; the window goes on working and closes at once.
TEST_F(FormSend, StuckLineNeitherHoldsTheWindowNorItsClose) {
  form->sendTimer->SetEnabled(false);
  form->baudBox->setEditText("300");  // 116 bytes at 300 baud: a write bound of 8.7 s
  // With the line full and nobody reading, the next write cannot finish.
  ASSERT_GT(pty.FillLine(), 0u);
  form->SendTimerTick();
  // Waits for the port to be busy and not for an outcome, as Tick would, because this write has
  // none to report yet.
  ASSERT_TRUE(test::WaitUntil([&] { return form->PortBusy(); }, 5000));

  form->SendTimerTick();  // falls due while the first is still going out
  EXPECT_EQ(form->statusLine->Log().Totals().skipped, 1u);
  form->fiveSecondsButton->click();
  form->dontSendButton->click();
  EXPECT_FALSE(form->Sender().sending);
  // Switching sending off stops later ticks but does not cut short the write in progress.
  EXPECT_TRUE(form->PortBusy());

  QElapsedTimer closing;
  closing.start();
  form.reset();
  // Far below the write bound, so closing cannot have waited for the write to end.
  EXPECT_LT(closing.elapsed(), 1000);
  // The abandoned write's port is closed: another program can have it.
  const int next = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(next, 0);
  EXPECT_EQ(::flock(next, LOCK_EX | LOCK_NB), 0);
  ::close(next);
}

TEST_F(FormSend, TicksWhileTheErrorBoxIsOpenAreSkipped) {
  form->sendTimer->SetEnabled(false);
  form->baudBox->setEditText("abc");
  std::string sentWhileOpen = "unset";
  Application().SetMessagePresenter([&](QMessageBox::Icon, const QString&, const QString&) {
    // The setting is corrected first, so that only the open box can be what holds this tick back.
    form->baudBox->setEditText("9600");
    form->SendTimerTick();  // as the timer would, from inside the box's loop
    sentWhileOpen = pty.TakeReceived();
  });
  form->sendTimer->SetEnabled(true);
  QTRY_VERIFY_WITH_TIMEOUT(sentWhileOpen != "unset", 5000);
  EXPECT_EQ(sentWhileOpen, "");
  form->sendTimer->SetEnabled(false);
  Tick();
  EXPECT_EQ(pty.TakeReceived(), MessageOf(0));
}

TEST_F(FormSend, TimerTicksSendOnceTheSwitchIsOn) {
  std::string received;
  // The condition is evaluated again and again while events run, and each time it adds just the
  // newly arrived bytes. Two messages of 116 bytes, 232 in all, take at least two ticks.
  QTRY_VERIFY_WITH_TIMEOUT((received += pty.TakeAvailable()).size() >= 2 * MessageOf(0).size(),
                           10000);
  EXPECT_EQ(received.substr(0, MessageOf(0).size()), MessageOf(0));
}

TEST_F(FormSend, TicksGoOnWhileBrowsingAndUseTheCurrentSelection) {
  const QByteArray browsed("selected while open");
  const QString path = MakeFile(browsed);
  SelectFormat(3);
  // Throws away what earlier ticks may have sent, so the bytes collected next start with the file.
  pty.TakeAvailable();
  std::string receivedWhileOpen;
  test::WhenModalAppears<QFileDialog>([&](QFileDialog* dialog) {
    dialog->selectFile(QDir::fromNativeSeparators(path));
    QTRY_VERIFY_WITH_TIMEOUT(!(receivedWhileOpen += pty.TakeAvailable()).empty(), 10000);
    dialog->reject();
  });
  form->browseButton->click();
  // Several ticks may have fired while the dialog was open, so only the first copy is compared.
  EXPECT_EQ(receivedWhileOpen.substr(0, browsed.size()), browsed.toStdString());
  EXPECT_EQ(form->openDialog->FileName(), "");
  EXPECT_EQ(form->fileEdit->text(), "");
}

}  // namespace
}  // namespace brannoc
