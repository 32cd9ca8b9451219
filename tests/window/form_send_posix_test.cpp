// Ticks of the window's timer end to end: the window's settings, the send cycle and the serial
// backend, with COM1 mapped to a pseudo-terminal.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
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
#include "tests/window/support/pty.h"
#include "tests/window/support/qt_test_environment.h"
#include "transmit/messages.h"
#include "transmit/send_cycle.h"
#include "window/form1.h"
#include "window/radio_group.h"

namespace brannoc {
namespace {

std::string MessageOf(int format) {
  FillOutputBuffer(format, [] { return std::string(); });
  return std::string(OutputBuffer, OutputLength);
}

class FormSend : public ::testing::Test {
 protected:
  void SetUp() override {
    pty.MapAs('1');
    form = std::make_unique<TForm1>();
    Application().SetMessagePresenter(
        [this](QMessageBox::Icon, const QString&, const QString& text) { shown << text; });
    SendEnabled = true;
  }
  void TearDown() override {
    SendEnabled = false;
    form.reset();
    Application().SetMessagePresenter({});
    test::UnmapAllPorts();
  }

  // Runs one tick now, away from the timer.
  void Tick() { form->Timer1Timer(form->Timer1); }

  void SelectFormat(int index) { form->RadioGroup2->Buttons()[index]->click(); }

  QString MakeFile(const QByteArray& content) {
    const QString path = folder.filePath(QString("file%1.bin").arg(files++));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    return QDir::toNativeSeparators(path);
  }

  test::Pty pty;
  std::unique_ptr<TForm1> form;
  QStringList shown;
  QTemporaryDir folder;
  int files = 0;
};

TEST_F(FormSend, OneTickSendsTheChosenFormatsMessage) {
  form->Timer1->SetEnabled(false);  // only the ticks below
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
  form->Timer1->SetEnabled(false);
  const QByteArray chosen("chosen\r\nbytes\x01\x02", 15);
  form->OpenDialog1->SetFileName(MakeFile(chosen));
  form->FileEdit->setText(MakeFile("typed"));
  SelectFormat(3);
  Tick();
  EXPECT_EQ(pty.TakeReceived(), chosen.toStdString());
}

TEST_F(FormSend, PortIsNamedByTheFirstCharacterOfItsText) {
  form->Timer1->SetEnabled(false);
  form->ComboBox1->setEditText("1 (adapter)");
  Tick();
  EXPECT_EQ(pty.TakeReceived(), MessageOf(0));
  form->ComboBox1->setEditText("2");
  Tick();
  EXPECT_EQ(pty.TakeReceived(), "");
}

TEST_F(FormSend, BadSettingReachesTheDisplaySendsNothingAndTheNextTickAfterACorrectionSends) {
  form->Timer1->SetEnabled(false);
  struct Case {
    QComboBox* box;
    QString bad;
    QString good;
    QString message;
  };
  const Case cases[] = {
      {form->ComboBox2, "abc", "9600", "'abc' is not a valid integer value."},
      {form->ComboBox3, "abc", "7E1", "'a' is not a valid integer value."},
  };
  for (const Case& c : cases) {
    shown.clear();
    c.box->setEditText(c.bad);
    // A tick runs through the timer's dispatch, which hands what escapes to the display.
    form->Timer1->SetEnabled(true);
    QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 1, 5000);
    form->Timer1->SetEnabled(false);
    EXPECT_EQ(shown.value(0), c.message);
    EXPECT_EQ(pty.TakeReceived(), "");

    c.box->setEditText(c.good);
    Tick();
    EXPECT_EQ(pty.TakeReceived(), MessageOf(0));
  }
}

TEST_F(FormSend, TicksWhileTheErrorBoxIsOpenAreSkipped) {
  form->Timer1->SetEnabled(false);
  form->ComboBox2->setEditText("abc");
  std::string sentWhileOpen = "unset";
  Application().SetMessagePresenter([&](QMessageBox::Icon, const QString&, const QString&) {
    form->ComboBox2->setEditText("9600");
    Tick();  // as the timer would, from inside the box's loop
    sentWhileOpen = pty.TakeReceived();
  });
  form->Timer1->SetEnabled(true);
  QTRY_VERIFY_WITH_TIMEOUT(sentWhileOpen != "unset", 5000);
  EXPECT_EQ(sentWhileOpen, "");
  form->Timer1->SetEnabled(false);
  Tick();
  EXPECT_EQ(pty.TakeReceived(), MessageOf(0));
}

TEST_F(FormSend, TimerTicksSendOnceTheSwitchIsOn) {
  std::string received;
  QTRY_VERIFY_WITH_TIMEOUT((received += pty.TakeReceived()).size() >= 2 * MessageOf(0).size(),
                           10000);
  EXPECT_EQ(received.substr(0, MessageOf(0).size()), MessageOf(0));
}

TEST_F(FormSend, TicksGoOnWhileBrowsingAndUseTheCurrentSelection) {
  const QByteArray browsed("selected while open");
  const QString path = MakeFile(browsed);
  SelectFormat(3);
  pty.TakeReceived();
  std::string receivedWhileOpen;
  test::WhenModalAppears<QFileDialog>([&](QFileDialog* dialog) {
    dialog->selectFile(QDir::fromNativeSeparators(path));
    QTRY_VERIFY_WITH_TIMEOUT(!(receivedWhileOpen += pty.TakeReceived()).empty(), 10000);
    dialog->reject();
  });
  form->FileEditButton->click();
  EXPECT_EQ(receivedWhileOpen.substr(0, browsed.size()), browsed.toStdString());
  EXPECT_EQ(form->OpenDialog1->FileName(), "");
  EXPECT_EQ(form->FileEdit->text(), "");
}

}  // namespace
}  // namespace brannoc
