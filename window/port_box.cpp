/*
 * Fills an editable drop-down with four fixed port numbers and, on Linux, with the devices the
 * system lists. Opening the list drives the work: the popup override rebuilds the items before the
 * base class shows them, so a device plugged in since the last opening appears. Rebuilding wipes
 * the combo box, its edit text included, so the typed text is saved first and put back last.
 */
#include "window/port_box.h"

#include <QAbstractItemView>
#include <QStringList>

#ifdef __linux__
#include "platform/ports/port_list.h"
#endif

namespace brannoc {

namespace {

const QStringList kComItems = {"1", "2", "3", "4"};

#ifdef __linux__
QString Text(const std::string& text) {
  return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

// What is known of a device, one fact a line: "FT232R USB UART", "FTDI", "USB 0403:6001", ...
QString Description(const ports::PortEntry& port) {
  QStringList facts;
  if (!port.product.empty()) facts << Text(port.product);
  if (!port.manufacturer.empty()) facts << Text(port.manufacturer);
  if (!port.vendorId.empty())
    facts << QStringLiteral("USB %1:%2").arg(Text(port.vendorId), Text(port.productId));
  if (!port.serialNumber.empty()) facts << QStringLiteral("serial number ") + Text(port.serialNumber);
  if (!port.driver.empty()) facts << QStringLiteral("driver ") + Text(port.driver);
  facts << QStringLiteral("kind ") + Text(std::string(ports::KindName(port.kind)));
  if (port.console) facts << QStringLiteral("the system console writes here: better left alone");
  return facts.join(QLatin1Char('\n'));
}
#endif

}  // namespace

PortBox::PortBox(QWidget* parent) : QComboBox(parent) {}

void PortBox::RefreshItems() {
  const QString typed = currentText();
  clear();
  addItems(kComItems);
  for (int i = 0; i < kComItems.size(); ++i)
    setItemData(i, QStringLiteral("COM%1").arg(kComItems[i]), Qt::ToolTipRole);
#ifdef __linux__
  for (const ports::PortEntry& port : ports::ListPorts()) {
    const QString about = Description(port);
    addItem(Text(port.devicePath));
    // addItem appends, so the new row is count() - 1: the first device lands on row 4, after the
    // COM items on rows 0 to 3.
    setItemData(count() - 1, about, Qt::ToolTipRole);
    if (!port.byIdPath.empty()) {
      addItem(Text(port.byIdPath));
      setItemData(count() - 1, Text(port.devicePath) + QLatin1Char('\n') + about,
                  Qt::ToolTipRole);
    }
  }
#endif
  // Changing the index overwrites the edit text, and -1, for text that matches no item, empties
  // it. The typed text therefore has to be restored after this call.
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
