// The exception display: the full-stop rule, the routes by exception kind, the real message box
// and the dispatch that keeps exceptions away from Qt's event loop.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QMessageBox>
#include <QTest>
#include <stdexcept>
#include <vector>

#include "platform/qt/application.h"
#include "platform/qt/dispatch.h"
#include "platform/sysutils.h"
#include "tests/window/support/qt_test_environment.h"

namespace brannoc {
namespace {

// Checks how an exception that escapes an event handler reaches the user: DispatchEvent catches it
// and passes it on with its sender, the application chooses the caption and text by the kind of
// exception, and a presenter shows them. The fixture swaps in a presenter that only records, so
// its tests read `shown`; the last test runs without the fixture and meets the real box. The
// application object, its title, its presenter and the exception handler outlive a single test, so
// a test that changes one has to put it back.
struct Shown {
  QMessageBox::Icon icon;
  QString caption;
  QString text;
};

// Records the boxes instead of showing them; restores the real box afterwards.
class ExceptionDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    Application().SetMessagePresenter(
        [this](QMessageBox::Icon icon, const QString& caption, const QString& text) {
          shown.push_back({icon, caption, text});
        });
  }
  // The recording presenter points into this fixture, so it must be dropped before the fixture is
  // destroyed.
  void TearDown() override { Application().SetMessagePresenter({}); }

  void HandleAndExpectOne(std::exception_ptr error) {
    Application().HandleException(nullptr, error);
    // Fatal, because the lines below read shown[0], which does not exist when nothing was shown.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].icon, QMessageBox::Critical);
    EXPECT_EQ(shown[0].caption, "Brannoc");
    EXPECT_EQ(shown[0].text, "'abc' is not a valid integer value.");
  }

  std::vector<Shown> shown;
};

struct FullStopCase {
  std::string message;
  std::string expected;
};

TEST(FullStopRule, AddsAFullStopOnlyAfterCharactersAboveTheFullStop) {
  // The last character is compared with the full stop, 0x2E. The slash is 0x2F, just above, and
  // gets one; the comma, 0x2C, the closing bracket, 0x29, and the space, 0x20, lie below and stay
  // as they are. The last byte of the accented word is 0xA9, which would be negative as a signed
  // char and so wrongly fall below.
  const FullStopCase cases[] = {
      {"Not enough timers available", "Not enough timers available."},  // letter
      {"ends in a digit 5", "ends in a digit 5."},
      {"a colon:", "a colon:."},
      {"a question?", "a question?."},
      {"a path/", "a path/."},
      {"already a sentence.", "already a sentence."},
      {"in brackets (x)", "in brackets (x)"},
      {"loud!", "loud!"},
      {"quoted 'x'", "quoted 'x'"},
      {"a comma,", "a comma,"},
      {"a space ", "a space "},
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9."},  // a character beyond ASCII
  };
  for (const FullStopCase& c : cases) EXPECT_EQ(WithFullStop(c.message), c.expected) << c.message;
}

TEST_F(ExceptionDisplay, ExceptionIsShownAsAnErrorUnderTheTitle) {
  HandleAndExpectOne(std::make_exception_ptr(EConvertError("'abc' is not a valid integer value")));
}

TEST_F(ExceptionDisplay, RoutesEachKindOfException) {
  struct Case {
    const char* what;
    std::exception_ptr error;
    bool shown;
    QString caption;
    QString text;
  };
  const Case cases[] = {
      {"Exception", std::make_exception_ptr(EOutOfResources("Not enough timers available")), true,
       "Brannoc", "Not enough timers available."},
      {"EAbort is silent", std::make_exception_ptr(EAbort("stop")), false, "", ""},
      {"other std::exception", std::make_exception_ptr(std::runtime_error("disk on fire")), true,
       "Application Error", "disk on fire"},
      {"not an exception class", std::make_exception_ptr(42), true, "Application Error", ""},
  };
  for (const Case& c : cases) {
    // The cases share one recording, so without this the count would include the boxes of earlier
    // cases.
    shown.clear();
    Application().HandleException(nullptr, c.error);
    ASSERT_EQ(shown.size(), c.shown ? 1u : 0u) << c.what;
    if (!c.shown) continue;
    EXPECT_EQ(shown[0].icon, QMessageBox::Critical) << c.what;
    EXPECT_EQ(shown[0].caption, c.caption) << c.what;
    // A substring check, which leaves the display free to put words of its own around the message.
    EXPECT_TRUE(shown[0].text.contains(c.text)) << c.what << ": " << shown[0].text.toStdString();
  }
}

TEST_F(ExceptionDisplay, EmptyMessageGivesAnEmptyBox) {
  Application().ShowException(Exception(""));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "");
}

TEST_F(ExceptionDisplay, TitleIsTheCaption) {
  const QString saved = Application().Title;
  Application().Title = "Other";
  Application().ShowException(Exception("x"));
  // Restored before the assertion: a failed ASSERT leaves the test at once and would pass the
  // changed title on to later tests.
  Application().Title = saved;
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, "Other");
}

TEST_F(ExceptionDisplay, DispatchHandsEscapedExceptionsOverAndRunsCleanHandlers) {
  QObject sender;
  bool ran = false;
  DispatchEvent(&sender, [&ran] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(shown.empty());

  // The exception must not leave DispatchEvent; it arrives at the display instead, with the full
  // stop added.
  DispatchEvent(&sender, [] { throw EConvertError("'abc' is not a valid integer value"); });
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "'abc' is not a valid integer value.");
}

TEST_F(ExceptionDisplay, DispatchPassesTheSenderAndSurvivesAFailingReport) {
  QObject sender;
  QObject* seen = nullptr;
  // Takes the place of the application's display and refers to the local `seen`, so it must not
  // stay installed after this test. It is called even for EAbort: dispatch passes on every kind it
  // is given here, and keeping silent about EAbort is left to the application's own handler.
  SetExceptionHandler([&seen](QObject* from, std::exception_ptr) {
    seen = from;
    throw std::runtime_error("the report itself fails");
  });
  EXPECT_NO_THROW(DispatchEvent(&sender, [] { throw EAbort(""); }));
  EXPECT_EQ(seen, &sender);
  Application().Initialize();  // back to the application's display for the other tests
}

TEST_F(ExceptionDisplay, ClosesAnOpenDropDownBeforeShowing) {
  QComboBox box;
  box.addItems({"a", "b"});
  box.show();
  box.showPopup();
  // Makes sure the list really opened; otherwise the check for its absence below would pass
  // without proving anything.
  ASSERT_NE(QApplication::activePopupWidget(), nullptr);
  Application().HandleException(&box, std::make_exception_ptr(Exception("x")));
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  EXPECT_EQ(shown.size(), 1u);
}

TEST_F(ExceptionDisplay, ReportsShowingOnlyWhileTheBoxIsOpen) {
  bool showingInside = false;
  // Replaces the fixture's recorder, because the flag has to be read while the presenter is still
  // running, which is when the box counts as open.
  Application().SetMessagePresenter([&](QMessageBox::Icon, const QString&, const QString&) {
    showingInside = Application().ShowingException();
  });
  Application().ShowException(Exception("x"));
  EXPECT_TRUE(showingInside);
  EXPECT_FALSE(Application().ShowingException());
}

// The real box, with no presenter installed: found while it is open, read, and closed.
TEST(RealMessageBox, IsAnApplicationModalErrorBoxWithOneOkButton) {
  bool seen = false;
  // Set up before ShowException, which does not return until the box is closed; the click on OK at
  // the end is what closes it.
  test::WhenModalAppears<QMessageBox>([&seen](QMessageBox* box) {
    seen = true;
    EXPECT_EQ(box->windowTitle(), "Brannoc");
    EXPECT_EQ(box->text(), "'abc' is not a valid integer value.");
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
    EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
    box->button(QMessageBox::Ok)->click();
  });
  Application().ShowException(EConvertError("'abc' is not a valid integer value"));
  // The expectations above sit in the callback, so without this check the test would pass even if
  // no box had appeared.
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace brannoc
