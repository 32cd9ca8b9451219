#include "window/qt/port_box.h"

#include <QAbstractItemView>

#include "window/port_items.h"

namespace brannoc {

namespace {

QString Text(const std::string& text) {
  return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

PortBox::PortBox(QWidget* parent) : QComboBox(parent) {}

void PortBox::RefreshItems() {
  const QString typed = currentText();
  clear();
  for (const PortItem& item : PortItems()) {
    addItem(Text(item.text));
    setItemData(count() - 1, Text(item.about), Qt::ToolTipRole);
  }
  setCurrentIndex(findText(typed));
  setEditText(typed);
}

void PortBox::showPopup() {
  RefreshItems();
  // Device paths are longer than the box: let the list be as wide as its items.
  view()->setMinimumWidth(view()->sizeHintForColumn(0) + 8);
  QComboBox::showPopup();
}

}  // namespace brannoc
