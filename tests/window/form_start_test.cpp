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
#include "transmit/send_cycle.h"
#include "window/form1.h"
#include "window/radio_group.h"

namespace brannoc {
namespace {

class FormStart : public ::testing::Test {
 protected:
  TForm1 form;
};

QWidget* Control(TForm1& form, const char* name) {
  const std::map<std::string, QWidget*> controls{{"Label1", form.Label1},
                                                 {"Label2", form.Label2},
                                                 {"Label3", form.Label3},
                                                 {"Label4", form.Label4},
                                                 {"Label5", form.Label5},
                                                 {"ComboBox1", form.ComboBox1},
                                                 {"ComboBox2", form.ComboBox2},
                                                 {"ComboBox3", form.ComboBox3},
                                                 {"RadioGroup1", form.RadioGroup1},
                                                 {"RadioGroup2", form.RadioGroup2},
                                                 {"RadioButton1", form.RadioButton1},
                                                 {"RadioButton2", form.RadioButton2},
                                                 {"RadioButton3", form.RadioButton3},
                                                 {"RadioButton4", form.RadioButton4},
                                                 {"FileEdit", form.FileEdit},
                                                 {"FileEditButton", form.FileEditButton},
                                                 {"IntervalEdit", form.IntervalEdit}};
  return controls.at(name);
}

void ShowActive(TForm1& form) {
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
    {"ComboBox1", {85, 7, 36, 21}},        {"ComboBox2", {320, 7, 66, 21}},
    {"RadioGroup1", {272, 40, 113, 113}},  {"RadioButton1", {286, 56, 85, 14}},
    {"RadioButton2", {286, 80, 85, 13}},   {"RadioButton3", {286, 104, 85, 14}},
    {"RadioGroup2", {24, 40, 225, 113}},   {"RadioButton4", {286, 128, 81, 17}},
    {"FileEdit", {24, 176, 169, 21}},      {"FileEditButton", {200, 176, 49, 25}},
    {"IntervalEdit", {272, 176, 113, 21}}, {"ComboBox3", {181, 7, 68, 21}},
};

struct Caption {
  const char* name;
  QPoint topLeft;
  const char* text;
};

const Caption kLabels[] = {
    {"Label1", {26, 13}, "COM port:"},     {"Label2", {264, 13}, "Baudrate:"},
    {"Label3", {24, 160}, "File to send"}, {"Label4", {272, 160}, "Interval time in millisecs"},
    {"Label5", {130, 13}, "Parity:"},
};

TEST_F(FormStart, ControlsStandWhereTheLayoutPutsThem) {
  for (const Geometry& expected : kFixedGeometry) {
    QWidget* control = Control(form, expected.name);
    EXPECT_EQ(control->geometry(), expected.rect) << expected.name;
    EXPECT_EQ(control->parentWidget(), &form) << expected.name;
  }
  for (const Caption& label : kLabels) {
    auto* control = static_cast<QLabel*>(Control(form, label.name));
    EXPECT_EQ(control->pos(), label.topLeft) << label.name;
    EXPECT_EQ(control->text(), label.text) << label.name;
  }
}

TEST_F(FormStart, EveryControlFitsTheClientArea) {
  const QRect client = form.rect();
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
  form.show();
  EXPECT_EQ(visibleBars(), 0);

  form.resize(200, 100);
  ASSERT_EQ(visibleBars(), 2);
  for (QScrollBar* bar : bars) bar->setValue(bar->maximum());
  // Scrolled to the far corner, the last column and row of controls are in view.
  EXPECT_TRUE(QRect(0, 0, 200, 100).intersects(form.IntervalEdit->geometry()));
  EXPECT_LT(form.ComboBox2->x(), 200);

  form.resize(405, 210);
  EXPECT_EQ(visibleBars(), 0);
  for (const Geometry& expected : kFixedGeometry)
    EXPECT_EQ(Control(form, expected.name)->geometry(), expected.rect) << expected.name;
}

TEST_F(FormStart, WindowHasItsCaptionPlaceAndBorderIcons) {
  EXPECT_EQ(form.windowTitle(), "Brannoc");
  EXPECT_EQ(form.pos(), QPoint(256, 112));
  EXPECT_EQ(form.size(), QSize(405, 210));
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
  const Case cases[] = {
      {form.ComboBox1, {"1", "2", "3", "4"}, "1"},
      {form.ComboBox2, {"300", "1200", "2400", "4800", "9600", "19200"}, "9600"},
      {form.ComboBox3, {"8N1", "7E1", "7O1", "7N1"}, "8N1"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.box->isEditable());
    EXPECT_EQ(Items(c.box), c.items);
    EXPECT_EQ(c.box->currentText(), c.text);
  }
}

TEST_F(FormStart, TypedComboTextBecomesTheSettingButNoNewItem) {
  ShowActive(form);
  form.ComboBox2->setFocus();
  form.ComboBox2->lineEdit()->selectAll();
  QTest::keyClicks(form.ComboBox2, "abc");
  QTest::keyClick(form.ComboBox2, Qt::Key_Return);
  EXPECT_EQ(form.ComboBox2->currentText(), "abc");
  EXPECT_EQ(form.ComboBox2->count(), 6);
}

TEST_F(FormStart, RateButtonsFormatsAndEditsHaveTheirDefaults) {
  EXPECT_EQ(form.RadioGroup1->title(), "Interval");
  EXPECT_TRUE(form.RadioGroup1->children().isEmpty());
  const std::pair<QRadioButton*, QString> rates[] = {{form.RadioButton1, "Don't send"},
                                                     {form.RadioButton2, "1 second"},
                                                     {form.RadioButton3, "5 seconds"},
                                                     {form.RadioButton4, "Enter time:"}};
  for (const auto& [button, caption] : rates) EXPECT_EQ(button->text(), caption);
  EXPECT_TRUE(form.RadioButton1->isChecked());

  EXPECT_EQ(form.RadioGroup2->title(), "Output Format");
  QStringList formats;
  for (QRadioButton* item : form.RadioGroup2->Buttons()) formats << item->text();
  EXPECT_EQ(formats, QStringList({"Dravel", "Vesk", "Zobrin", "Special"}));
  EXPECT_EQ(form.RadioGroup2->ItemIndex(), 0);

  EXPECT_EQ(form.FileEdit->text(), "");
  EXPECT_EQ(form.IntervalEdit->text(), "");
  EXPECT_EQ(form.FileEditButton->text(), "Browse");
  EXPECT_EQ(form.OpenDialog1->FileName(), "");
  EXPECT_EQ(form.OpenDialog1->Filter, "All Files|*.*");
  EXPECT_EQ(form.OpenDialog1->DefaultExt, "*.kdv");
  EXPECT_FALSE(SendEnabled);
}

TEST_F(FormStart, RateButtonsAreOneExclusiveGroupApartFromTheFormats) {
  form.RadioButton3->click();
  EXPECT_FALSE(form.RadioButton1->isChecked());
  EXPECT_TRUE(form.RadioButton3->isChecked());
  EXPECT_EQ(form.RadioGroup2->ItemIndex(), 0);
  form.RadioGroup2->Buttons()[3]->click();
  EXPECT_EQ(form.RadioGroup2->ItemIndex(), 3);
  EXPECT_TRUE(form.RadioButton3->isChecked());
}

TEST_F(FormStart, FormatItemsStandInOneColumnSpreadOverTheGroup) {
  const QList<QRadioButton*>& items = form.RadioGroup2->Buttons();
  ASSERT_EQ(items.size(), 4);
  const int step = items[1]->y() - items[0]->y();
  EXPECT_GT(step, items[0]->height() / 2);
  for (qsizetype i = 1; i < items.size(); ++i) {
    EXPECT_EQ(items[i]->x(), items[0]->x());
    EXPECT_NEAR(items[i]->y() - items[i - 1]->y(), step, 1);
  }
  EXPECT_LE(items.back()->geometry().bottom(), form.RadioGroup2->height());
}

TEST_F(FormStart, TimerTicksEverySecondFromConstruction) {
  EXPECT_EQ(form.Timer1->Interval(), 1000u);
  EXPECT_TRUE(form.Timer1->Enabled());
  ASSERT_TRUE(form.Timer1->RemainingTime().has_value());
  EXPECT_LE(*form.Timer1->RemainingTime(), 1000);
}

// --- captions --------------------------------------------------------------------------------

int TextWidth(const QWidget* widget, const QString& text) {
  return widget->fontMetrics().horizontalAdvance(text);
}

TEST_F(FormStart, NoCaptionIsClipped) {
  for (QLabel* label : {form.Label1, form.Label2, form.Label3, form.Label4, form.Label5})
    EXPECT_LE(TextWidth(label, label->text()), label->width()) << label->text().toStdString();

  QList<QRadioButton*> radios{form.RadioButton1, form.RadioButton2, form.RadioButton3,
                              form.RadioButton4};
  radios << form.RadioGroup2->Buttons();
  for (QRadioButton* radio : radios) {
    QStyleOptionButton option;
    option.initFrom(radio);
    option.text = radio->text();
    const QRect textRect =
        radio->style()->subElementRect(QStyle::SE_RadioButtonContents, &option, radio);
    EXPECT_LE(TextWidth(radio, radio->text()), textRect.width()) << radio->text().toStdString();
    EXPECT_LE(radio->fontMetrics().height(), radio->height() + 2) << radio->text().toStdString();
  }

  QStyleOptionButton button;
  button.initFrom(form.FileEditButton);
  const int margin = form.FileEditButton->style()->pixelMetric(QStyle::PM_ButtonMargin, &button);
  EXPECT_LE(TextWidth(form.FileEditButton, "Browse") + margin, form.FileEditButton->width());

  for (QComboBox* box : {form.ComboBox1, form.ComboBox2, form.ComboBox3}) {
    for (int i = 0; i < box->count(); ++i)
      EXPECT_LE(TextWidth(box, box->itemText(i)), box->lineEdit()->width())
          << box->itemText(i).toStdString();
  }

  for (QGroupBox* group : {form.RadioGroup1, static_cast<QGroupBox*>(form.RadioGroup2)})
    EXPECT_LE(TextWidth(group, group->title()), group->width() - 16);
}

// --- tab order -------------------------------------------------------------------------------

// The controls Tab visits from the port box, until it comes back to it.
QList<QWidget*> TabWalk(TForm1& form) {
  ShowActive(form);
  form.ComboBox1->setFocus();
  QList<QWidget*> visited{QApplication::focusWidget()};
  for (int step = 0; step < 30 && visited.back(); ++step) {
    QTest::keyClick(visited.back(), Qt::Key_Tab);
    QWidget* now = QApplication::focusWidget();
    if (now == form.ComboBox1 || now == nullptr) break;
    visited << now;
  }
  return visited;
}

TEST_F(FormStart, TabVisitsTheSelectedButtonsOnlyInTheDesignedOrder) {
  const QList<QWidget*> expected{
      form.ComboBox1, form.ComboBox2,      form.RadioButton1, form.RadioGroup2->Buttons()[0],
      form.FileEdit,  form.FileEditButton, form.IntervalEdit, form.ComboBox3};
  EXPECT_EQ(TabWalk(form), expected);
}

TEST_F(FormStart, TabFollowsTheSelectionAfterItChanges) {
  ShowActive(form);
  // Focus the first buttons and then select others, so the last focused is not the selected one.
  form.RadioButton1->setFocus();
  form.RadioButton3->click();
  form.RadioGroup2->Buttons()[0]->setFocus();
  form.RadioGroup2->Buttons()[2]->click();
  const QList<QWidget*> expected{
      form.ComboBox1, form.ComboBox2,      form.RadioButton3, form.RadioGroup2->Buttons()[2],
      form.FileEdit,  form.FileEditButton, form.IntervalEdit, form.ComboBox3};
  EXPECT_EQ(TabWalk(form), expected);
}

TEST_F(FormStart, ArrowKeysMoveTheSelectionWithinTheRateButtons) {
  ShowActive(form);
  form.RadioButton1->setFocus();
  QTest::keyClick(form.RadioButton1, Qt::Key_Down);
  EXPECT_TRUE(form.RadioButton2->isChecked());
  EXPECT_EQ(QApplication::focusWidget(), form.RadioButton2);
  EXPECT_TRUE(form.RadioButton2->focusPolicy() & Qt::TabFocus);
  EXPECT_FALSE(form.RadioButton1->focusPolicy() & Qt::TabFocus);
}

}  // namespace
}  // namespace brannoc

namespace brannoc {
namespace {

// The failure the entry shows when the window cannot be built.
TEST(FormConstruction, RefusedTimerFailsTheConstructionWithItsMessage) {
  TTimer::SetStartPermission([] { return false; });
  try {
    TForm1 form;
    ADD_FAILURE() << "the window was built without a timer";
  } catch (const EOutOfResources& error) {
    EXPECT_EQ(error.Message(), "Not enough timers available");
  }
  TTimer::SetStartPermission({});
}

}  // namespace
}  // namespace brannoc
