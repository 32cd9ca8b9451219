// The port box: an editable drop-down whose list is read afresh from PortItems() each time it
// opens.
#pragma once

#include <QComboBox>

namespace brannoc {

class PortBox : public QComboBox {
 public:
  explicit PortBox(QWidget* parent);

  // Lists PortItems(), each with its tooltip. The typed text stays.
  void RefreshItems();

 protected:
  void showPopup() override;
};

}  // namespace brannoc
