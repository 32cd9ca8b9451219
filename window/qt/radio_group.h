// A titled frame with its own exclusive radio buttons, one per item, in one column spread evenly
// over its height below the caption.
#pragma once

#include <QList>
#include <QStringList>

#include "window/qt/caption_frame.h"

class QButtonGroup;
class QRadioButton;

namespace brannoc {

class RadioGroup : public CaptionFrame {
 public:
  RadioGroup(const QString& caption, QWidget* parent);

  // Replaces the items; none is selected afterwards.
  void SetItems(const QStringList& items);
  const QList<QRadioButton*>& Buttons() const { return buttons_; }

  // The selected item, -1 when none.
  int ItemIndex() const;
  void SetItemIndex(int index);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void LayOutButtons();
  void MarkSelectedAsTabStop();

  QButtonGroup* group_;
  QList<QRadioButton*> buttons_;
};

// Makes the checked button of `buttons` the group's only tab stop; the others still take focus
// by mouse and arrow keys.
void MarkCheckedAsTabStop(const QList<QRadioButton*>& buttons);

}  // namespace brannoc
