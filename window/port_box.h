// The port box: an editable drop-down whose list holds COM1 to COM4 ("1" to "4") first, then the
// serial devices present, read afresh each time the list opens. Listing never opens a port.
#pragma once

#include <QComboBox>

namespace brannoc {

class PortBox : public QComboBox {
 public:
  explicit PortBox(QWidget* parent);

  // Lists the COM items, then every device present with its stable by-id name after it where it
  // has one; each device item's tooltip says what is known of it. The typed text stays.
  void RefreshItems();

 protected:
  void showPopup() override;
};

}  // namespace brannoc
