// The window as it starts: controls, texts, geometry, defaults, the timer and the tab order.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTest>
#include <algorithm>
#include <map>
#include <string>

#include "platform/qt/open_dialog.h"
#include "platform/qt/timer.h"
#include "platform/sysutils.h"
#include "tests/support/system_serial.h"
#include "transmit/tick.h"
#include "window/qt/main_window.h"
#include "window/qt/radio_group.h"

namespace brannoc {
namespace {

// The tests build a real MainWindow and compare what its widgets report with tables of expected
// values. Google Test makes a new fixture for each test, so every test on it starts from an
// untouched form and may click, type or resize freely. Control turns the names in the tables into
// the widgets of that form, and the tests that depend on keyboard focus go through ShowActive
// first. The last test builds its own window, because it has to change the timer's start
// permission before the constructor runs.
class FormStart : public ::testing::Test {
 protected:
  MainWindow form{test::SystemSerial()};
};

// The tables below are constants that exist before any form does, so they hold names, and this
// looks them up in the form at hand. at() throws for a name missing from the map, so a misspelt
// table entry fails its test instead of yielding a null widget. A control added to a table needs
// an entry here too.
QWidget* Control(MainWindow& form, const char* name) {
  const std::map<std::string, QWidget*> controls{{"portLabel", form.portLabel},
                                                 {"baudLabel", form.baudLabel},
                                                 {"fileLabel", form.fileLabel},
                                                 {"intervalLabel", form.intervalLabel},
                                                 {"frameLabel", form.frameLabel},
                                                 {"portBox", form.portBox},
                                                 {"baudBox", form.baudBox},
                                                 {"frameBox", form.frameBox},
                                                 {"rateFrame", form.rateFrame},
                                                 {"formatGroup", form.formatGroup},
                                                 {"dontSendButton", form.dontSendButton},
                                                 {"oneSecondButton", form.oneSecondButton},
                                                 {"fiveSecondsButton", form.fiveSecondsButton},
                                                 {"typedIntervalButton", form.typedIntervalButton},
                                                 {"fileEdit", form.fileEdit},
                                                 {"browseButton", form.browseButton},
                                                 {"intervalEdit", form.intervalEdit}};
  return controls.at(name);
}

// Qt reports a focus widget only while one of the application's windows is active, so showing the
// form is not enough for the tests that send keys or read the focus. The function returns void
// because ASSERT_TRUE requires it, and a failure there leaves this helper, not the calling test.
void ShowActive(MainWindow& form) {
  form.show();
  form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
}

struct Geometry {
  const char* name;
  QRect rect;
};

// Every control but the labels, which size themselves to their captions, has exactly these.
const Geometry kFixedGeometry[] = {
    {"portBox", {85, 7, 36, 21}},           {"baudBox", {320, 7, 66, 21}},
    {"rateFrame", {272, 40, 113, 113}},     {"dontSendButton", {286, 56, 85, 14}},
    {"oneSecondButton", {286, 80, 85, 13}}, {"fiveSecondsButton", {286, 104, 85, 14}},
    {"formatGroup", {24, 40, 225, 113}},    {"typedIntervalButton", {286, 128, 81, 17}},
    {"fileEdit", {24, 176, 169, 21}},       {"browseButton", {200, 176, 49, 25}},
    {"intervalEdit", {272, 176, 113, 21}},  {"frameBox", {181, 7, 68, 21}},
};

struct Caption {
  const char* name;
  QPoint topLeft;
  const char* text;
};

const Caption kLabels[] = {
    {"portLabel", {26, 13}, "COM port:"},
    {"baudLabel", {264, 13}, "Baudrate:"},
    {"fileLabel", {24, 160}, "File to send"},
    {"intervalLabel", {272, 160}, "Interval time in millisecs"},
    {"frameLabel", {130, 13}, "Parity:"},
};

TEST_F(FormStart, ControlsStandWhereTheLayoutPutsThem) {
  for (const Geometry& expected : kFixedGeometry) {
    QWidget* control = Control(form, expected.name);
    EXPECT_EQ(control->geometry(), expected.rect) << expected.name;
    // The radio buttons too are children of the window and not of the frame around them, so all
    // these rectangles share the window's coordinates: dontSendButton at 286,56 lies within
    // rateFrame, which starts at 272,40.
    EXPECT_EQ(control->parentWidget(), &form) << expected.name;
  }
  for (const Caption& label : kLabels) {
    // The cast is unchecked, so kLabels may name only controls that really are QLabels.
    auto* control = static_cast<QLabel*>(Control(form, label.name));
    EXPECT_EQ(control->pos(), label.topLeft) << label.name;
    EXPECT_EQ(control->text(), label.text) << label.name;
  }
}

TEST_F(FormStart, EveryControlFitsTheClientArea) {
  const QRect client = form.rect();
  // The children come from the object tree, not from the tables above, so a control added to the
  // window is checked even when no table mentions it.
  for (QWidget* child : form.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    EXPECT_TRUE(client.contains(child->geometry())) << child->metaObject()->className();
}

TEST_F(FormStart, WindowMadeSmallerThanItsControlsScrollsThem) {
  const auto bars = form.findChildren<QScrollBar*>(Qt::FindDirectChildrenOnly);
  ASSERT_EQ(bars.size(), 2);
  auto visibleBars = [&] {
    return std::count_if(bars.begin(), bars.end(),
                         [](QScrollBar* bar) { return bar->isVisible(); });
  };
  // isVisible() is false for every child of a window that is not shown, so the count of 0 means
  // something only after show().
  form.show();
  EXPECT_EQ(visibleBars(), 0);

  // Both directions are smaller than the 405 by 232 the window starts with, so both bars have to
  // appear.
  form.resize(200, 100);
  ASSERT_EQ(visibleBars(), 2);
  for (QScrollBar* bar : bars) bar->setValue(bar->maximum());
  // Scrolled to the far corner, the last column and row of controls are in view.
  EXPECT_TRUE(QRect(0, 0, 200, 100).intersects(form.intervalEdit->geometry()));
  // The box is laid out at x 320, so it passes only if the horizontal bar moved the controls left
  // by more than 120 pixels.
  EXPECT_LT(form.baudBox->x(), 200);

  // The bars were left at their maximum, so the exact match below also proves that the scroll
  // offset is gone once everything fits again.
  form.resize(405, 232);
  EXPECT_EQ(visibleBars(), 0);
  for (const Geometry& expected : kFixedGeometry)
    EXPECT_EQ(Control(form, expected.name)->geometry(), expected.rect) << expected.name;
}

TEST_F(FormStart, WindowHasItsCaptionPlaceAndBorderIcons) {
  EXPECT_EQ(form.windowTitle(), "Brannoc");
  EXPECT_EQ(form.pos(), QPoint(256, 112));
  // The controls stand where they were laid out; the status line adds a line below them.
  EXPECT_EQ(form.size(), QSize(405, 232));
  const Qt::WindowFlags flags = form.windowFlags();
  EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
}

QStringList Items(const QComboBox* box) {
  QStringList items;
  for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
  return items;
}

TEST_F(FormStart, ComboBoxesAreEditableWithTheirItemsAndDefaults) {
  struct Case {
    QComboBox* box;
    QStringList items;
    QString text;
  };
  // The lists are compared whole, so order and number count as well. The port box must hold just
  // its four fixed items at this point; devices added while the window is built would fail the
  // comparison.
  const Case cases[] = {
      {form.portBox, {"1", "2", "3", "4"}, "1"},
      {form.baudBox, {"300", "1200", "2400", "4800", "9600", "19200"}, "9600"},
      {form.frameBox, {"8N1", "7E1", "7O1", "7N1"}, "8N1"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.box->isEditable());
    EXPECT_EQ(Items(c.box), c.items);
    EXPECT_EQ(c.box->currentText(), c.text);
  }
}

TEST_F(FormStart, TypedComboTextBecomesTheSettingButNoNewItem) {
  ShowActive(form);
  form.baudBox->setFocus();
  // With the old text selected, the first key replaces it; otherwise the letters would be added to
  // "9600".
  form.baudBox->lineEdit()->selectAll();
  QTest::keyClicks(form.baudBox, "abc");
  // Return is the key at which an editable QComboBox inserts the typed text as a new item by
  // default, so the count of 6 below checks that this is turned off.
  QTest::keyClick(form.baudBox, Qt::Key_Return);
  EXPECT_EQ(form.baudBox->currentText(), "abc");
  EXPECT_EQ(form.baudBox->count(), 6);
}

TEST_F(FormStart, RateButtonsFormatsAndEditsHaveTheirDefaults) {
  EXPECT_EQ(form.rateFrame->title(), "Interval");
  // The frame only surrounds its buttons and owns nothing, unlike formatGroup, which is asked for
  // its buttons below.
  EXPECT_TRUE(form.rateFrame->children().isEmpty());
  const std::pair<QRadioButton*, QString> rates[] = {{form.dontSendButton, "Don't send"},
                                                     {form.oneSecondButton, "1 second"},
                                                     {form.fiveSecondsButton, "5 seconds"},
                                                     {form.typedIntervalButton, "Enter time:"}};
  for (const auto& [button, caption] : rates) EXPECT_EQ(button->text(), caption);
  EXPECT_TRUE(form.dontSendButton->isChecked());

  EXPECT_EQ(form.formatGroup->title(), "Output Format");
  QStringList formats;
  // Buttons() is read in index order, so ItemIndex 0 below stands for "Dravel" and 3 for
  // "Special".
  for (QRadioButton* item : form.formatGroup->Buttons()) formats << item->text();
  EXPECT_EQ(formats, QStringList({"Dravel", "Vesk", "Zobrin", "Special"}));
  EXPECT_EQ(form.formatGroup->ItemIndex(), 0);

  EXPECT_EQ(form.fileEdit->text(), "");
  EXPECT_EQ(form.intervalEdit->text(), "");
  EXPECT_EQ(form.browseButton->text(), "Browse");
  EXPECT_EQ(form.openDialog->FileName(), "");
  EXPECT_EQ(form.openDialog->Filter, "All Files|*.*");
  EXPECT_EQ(form.openDialog->DefaultExt, "*.kdv");
  EXPECT_FALSE(form.Sender().sending);
}

TEST_F(FormStart, RateButtonsAreOneExclusiveGroupApartFromTheFormats) {
  form.fiveSecondsButton->click();
  EXPECT_FALSE(form.dontSendButton->isChecked());
  EXPECT_TRUE(form.fiveSecondsButton->isChecked());
  EXPECT_EQ(form.formatGroup->ItemIndex(), 0);
  // The independence is checked both ways: the rate click above must leave the format at 0, and
  // this format click must leave the rate at five seconds.
  form.formatGroup->Buttons()[3]->click();
  EXPECT_EQ(form.formatGroup->ItemIndex(), 3);
  EXPECT_TRUE(form.fiveSecondsButton->isChecked());
}

TEST_F(FormStart, FormatItemsStandInOneColumnSpreadOverTheGroup) {
  const QList<QRadioButton*>& items = form.formatGroup->Buttons();
  ASSERT_EQ(items.size(), 4);
  const int step = items[1]->y() - items[0]->y();
  // Without this lower limit, items piled on one spot would pass the loop below, since a step of 0
  // is as even as any other.
  EXPECT_GT(step, items[0]->height() / 2);
  for (qsizetype i = 1; i < items.size(); ++i) {
    EXPECT_EQ(items[i]->x(), items[0]->x());
    // One pixel of tolerance allows for rounding when the height does not divide evenly among the
    // items.
    EXPECT_NEAR(items[i]->y() - items[i - 1]->y(), step, 1);
  }
  EXPECT_LE(items.back()->geometry().bottom(), form.formatGroup->height());
}

TEST_F(FormStart, TimerTicksEverySecondFromConstruction) {
  EXPECT_EQ(form.sendTimer->Interval(), 1000u);
  EXPECT_TRUE(form.sendTimer->Enabled());
  // RemainingTime() is empty for a timer that is not running, so it is asserted before the next
  // line dereferences it. That line sets only an upper limit, because part of the second has
  // already passed.
  ASSERT_TRUE(form.sendTimer->RemainingTime().has_value());
  EXPECT_LE(*form.sendTimer->RemainingTime(), 1000);
}

// --- captions --------------------------------------------------------------------------------

int TextWidth(const QWidget* widget, const QString& text) {
  return widget->fontMetrics().horizontalAdvance(text);
}

TEST_F(FormStart, NoCaptionIsClipped) {
  for (QLabel* label :
       {form.portLabel, form.baudLabel, form.fileLabel, form.intervalLabel, form.frameLabel})
    EXPECT_LE(TextWidth(label, label->text()), label->width()) << label->text().toStdString();

  QList<QRadioButton*> radios{form.dontSendButton, form.oneSecondButton, form.fiveSecondsButton,
                              form.typedIntervalButton};
  radios << form.formatGroup->Buttons();
  for (QRadioButton* radio : radios) {
    QStyleOptionButton option;
    option.initFrom(radio);
    option.text = radio->text();
    // The style decides how much of the button its round indicator takes, so the caption is
    // measured against the rectangle that is left and not against the full width.
    const QRect textRect =
        radio->style()->subElementRect(QStyle::SE_RadioButtonContents, &option, radio);
    EXPECT_LE(TextWidth(radio, radio->text()), textRect.width()) << radio->text().toStdString();
    // Two pixels of excess are accepted: the 13 pixel high oneSecondButton passes with a font up
    // to 15 pixels high.
    EXPECT_LE(radio->fontMetrics().height(), radio->height() + 2) << radio->text().toStdString();
  }

  QStyleOptionButton button;
  button.initFrom(form.browseButton);
  const int margin = form.browseButton->style()->pixelMetric(QStyle::PM_ButtonMargin, &button);
  EXPECT_LE(TextWidth(form.browseButton, "Browse") + margin, form.browseButton->width());

  // The line edit is the part of the box that shows the text, so each item, not just the current
  // one, is measured against its width.
  for (QComboBox* box : {form.portBox, form.baudBox, form.frameBox}) {
    for (int i = 0; i < box->count(); ++i)
      EXPECT_LE(TextWidth(box, box->itemText(i)), box->lineEdit()->width())
          << box->itemText(i).toStdString();
  }

  for (QGroupBox* group : {form.rateFrame, static_cast<QGroupBox*>(form.formatGroup)})
    EXPECT_LE(TextWidth(group, group->title()), group->width() - 16);
}

// --- tab order -------------------------------------------------------------------------------

// The controls Tab visits from the port box, until it comes back to it.
QList<QWidget*> TabWalk(MainWindow& form) {
  ShowActive(form);
  form.portBox->setFocus();
  QList<QWidget*> visited{QApplication::focusWidget()};
  // The limit of 30 ends the walk if Tab runs in a circle that never returns to the port box; the
  // expected orders have 8 stops.
  for (int step = 0; step < 30 && visited.back(); ++step) {
    QTest::keyClick(visited.back(), Qt::Key_Tab);
    QWidget* now = QApplication::focusWidget();
    // Coming back to the port box closes the circle without listing it twice, and null means that
    // the focus has left the window.
    if (now == form.portBox || now == nullptr) break;
    visited << now;
  }
  return visited;
}

TEST_F(FormStart, TabVisitsTheSelectedButtonsOnlyInTheDesignedOrder) {
  // Each radio group contributes one stop, its selected button. frameBox comes last although it
  // stands in the top row.
  const QList<QWidget*> expected{
      form.portBox,  form.baudBox,      form.dontSendButton, form.formatGroup->Buttons()[0],
      form.fileEdit, form.browseButton, form.intervalEdit,   form.frameBox};
  EXPECT_EQ(TabWalk(form), expected);
}

TEST_F(FormStart, TabFollowsTheSelectionAfterItChanges) {
  ShowActive(form);
  // Focus the first buttons and then select others, so the last focused is not the selected one.
  form.dontSendButton->setFocus();
  // click() selects a button without giving it the focus, which stays on dontSendButton.
  form.fiveSecondsButton->click();
  form.formatGroup->Buttons()[0]->setFocus();
  form.formatGroup->Buttons()[2]->click();
  const QList<QWidget*> expected{
      form.portBox,  form.baudBox,      form.fiveSecondsButton, form.formatGroup->Buttons()[2],
      form.fileEdit, form.browseButton, form.intervalEdit,      form.frameBox};
  EXPECT_EQ(TabWalk(form), expected);
}

TEST_F(FormStart, ArrowKeysMoveTheSelectionWithinTheRateButtons) {
  ShowActive(form);
  form.dontSendButton->setFocus();
  QTest::keyClick(form.dontSendButton, Qt::Key_Down);
  EXPECT_TRUE(form.oneSecondButton->isChecked());
  EXPECT_EQ(QApplication::focusWidget(), form.oneSecondButton);
  // The tab stop moves with the selection: the newly checked button gains the TabFocus bit and the
  // old one loses it, which is how Tab meets a single button per group.
  EXPECT_TRUE(form.oneSecondButton->focusPolicy() & Qt::TabFocus);
  EXPECT_FALSE(form.dontSendButton->focusPolicy() & Qt::TabFocus);
}

}  // namespace
}  // namespace brannoc

namespace brannoc {
namespace {

// The failure the entry shows when the window cannot be built.
TEST(FormConstruction, RefusedTimerFailsTheConstructionWithItsMessage) {
  // The window's timer starts during construction, so the refusal must be in place before the form
  // is declared.
  Timer::SetStartPermission([] { return false; });
  try {
    MainWindow form{test::SystemSerial()};
    ADD_FAILURE() << "the window was built without a timer";
  } catch (const EOutOfResources& error) {
    EXPECT_EQ(error.Message(), "Not enough timers available");
  }
  // The permission is shared by all timers, so leaving it refused would stop every window built by
  // later tests in this process.
  Timer::SetStartPermission({});
}

}  // namespace
}  // namespace brannoc
