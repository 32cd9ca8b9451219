// The port box's list: the COM items as ever, then the devices present, refreshed on opening.
#include "window/qt/port_box.h"

#include <gtest/gtest.h>

namespace brannoc {
namespace {

TEST(PortBox, ListsTheComItemsThenTheDevicesPresentAndKeepsTheTypedText) {
  QWidget parent;
  PortBox box(&parent);
  box.setEditable(true);
  box.setEditText("/dev/ttyUSB7 typed");
  box.RefreshItems();
  ASSERT_GE(box.count(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(box.itemText(i), QString::number(i + 1));
    EXPECT_EQ(box.itemData(i, Qt::ToolTipRole).toString(), QStringLiteral("COM%1").arg(i + 1));
  }
  // Whatever this machine has: device paths, each saying what is known of it.
  for (int i = 4; i < box.count(); ++i) {
    EXPECT_TRUE(box.itemText(i).startsWith("/dev/")) << box.itemText(i).toStdString();
    EXPECT_FALSE(box.itemData(i, Qt::ToolTipRole).toString().isEmpty());
  }
  EXPECT_EQ(box.currentText(), "/dev/ttyUSB7 typed");

  box.RefreshItems();  // again: no item twice
  QStringList items;
  for (int i = 0; i < box.count(); ++i) items << box.itemText(i);
  EXPECT_EQ(items.removeDuplicates(), 0);
}

}  // namespace
}  // namespace brannoc
