// The About box: reached from the window's context menu, it names the program, its version from
// the build and what it does.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QRadioButton>
#include <QTimer>
#include <functional>

#include "brannoc/version.h"
#include "tests/support/system_serial.h"
#include "tests/window/support/qt_test_environment.h"
#include "window/qt/main_window.h"
#include "window/qt/radio_group.h"

namespace brannoc {
namespace {

// Right-clicks `at` (window coordinates) as the system would: the event goes to the widget under
// the mouse and travels up until one takes it. Returns the texts of the menu that opened, after
// closing it; empty when none opened.
QStringList ContextMenuAt(MainWindow& form, QPoint at) {
  QStringList entries;
  // Fires only inside the menu's own event loop; gone with this frame when no menu opened.
  QTimer readMenu;
  readMenu.setSingleShot(true);
  QObject::connect(&readMenu, &QTimer::timeout, [&entries] {
    if (!test::WaitUntil([] { return QApplication::activePopupWidget() != nullptr; }, 5000)) return;
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return;
    for (const QAction* action : menu->actions()) entries << action->text();
    menu->close();
  });
  readMenu.start(0);
  QWidget* target = form.childAt(at);
  if (!target) target = &form;
  QContextMenuEvent event(QContextMenuEvent::Mouse, target->mapFrom(&form, at),
                          form.mapToGlobal(at));
  QApplication::sendEvent(target, &event);
  return entries;
}

TEST(AboutBox, RightClickOnTheWindowOffersIt) {
  MainWindow form{test::SystemSerial()};
  form.show();
  struct Place {
    const char* name;
    QPoint at;
  };
  const Place places[] = {
      {"background", {10, 100}},
      {"label", form.portLabel->geometry().center()},
      {"format item",
       form.formatGroup->mapTo(&form, form.formatGroup->Buttons().first()->geometry().center())},
  };
  ASSERT_EQ(form.childAt(places[0].at), nullptr) << "the point chosen as background is covered";
  for (const Place& place : places)
    EXPECT_EQ(ContextMenuAt(form, place.at), QStringList{"About Brannoc"}) << place.name;
}

TEST(AboutBox, ShowsNameVersionAndDescription) {
  MainWindow form{test::SystemSerial()};
  form.show();
  QString title;
  QString text;
  test::WhenModalAppears<QMessageBox>([&](QMessageBox* box) {
    title = box->windowTitle();
    text = box->text();
    box->accept();
  });
  form.aboutAction->trigger();
  EXPECT_EQ(title, "About Brannoc");
  EXPECT_TRUE(text.contains("<b>Brannoc</b> " BRANNOC_VERSION)) << text.toStdString();
  EXPECT_TRUE(text.contains(BRANNOC_DESCRIPTION)) << text.toStdString();
}

}  // namespace
}  // namespace brannoc
