#include "window/qt/radio_group.h"

#include <QButtonGroup>
#include <QRadioButton>
#include <algorithm>

#include "window/form.h"

namespace brannoc {
void MarkCheckedAsTabStop(const QList<QRadioButton*>& buttons) {
  // Qt would keep whichever radio button was last focused as the stop; here it is the checked one.
  for (QRadioButton* button : buttons)
    button->setFocusPolicy(button->isChecked() ? Qt::StrongFocus : Qt::ClickFocus);
}

RadioGroup::RadioGroup(const QString& caption, QWidget* parent)
    : CaptionFrame(caption, parent), group_(new QButtonGroup(this)) {
  setFocusPolicy(Qt::NoFocus);
  group_->setExclusive(true);
  connect(group_, &QButtonGroup::idToggled, this, [this](int, bool) { MarkSelectedAsTabStop(); });
}

void RadioGroup::SetItems(const QStringList& items) {
  qDeleteAll(buttons_);
  buttons_.clear();
  for (const QString& item : items) {
    auto* button = new QRadioButton(item, this);
    group_->addButton(button, static_cast<int>(buttons_.size()));
    buttons_.append(button);
    button->show();
  }
  LayOutButtons();
  MarkSelectedAsTabStop();
}

int RadioGroup::ItemIndex() const {
  return group_->checkedId();
}

void RadioGroup::SetItemIndex(int index) {
  if (index >= 0 && index < buttons_.size()) {
    buttons_[index]->setChecked(true);
  } else if (QAbstractButton* checked = group_->checkedButton()) {
    // An exclusive group refuses to uncheck its last button.
    group_->setExclusive(false);
    checked->setChecked(false);
    group_->setExclusive(true);
  }
  MarkSelectedAsTabStop();
}

void RadioGroup::resizeEvent(QResizeEvent* event) {
  CaptionFrame::resizeEvent(event);
  LayOutButtons();
}

// The items share the height from the caption's bottom to just above the bottom line equally,
// each centred in its share. The caption sits on the top line, so the first item stands right
// below it; contentsRect() would be Qt's, which leaves room for a caption above the line.
void RadioGroup::LayOutButtons() {
  const int count = static_cast<int>(buttons_.size());
  for (int i = 0; i < count; ++i) {
    QRadioButton* button = buttons_[i];
    const form::Rect at = form::RadioItemRect({width(), height()}, i, count, fontMetrics().height(),
                                              button->sizeHint().height());
    button->setGeometry(at.left, at.top, at.width, at.height);
  }
}

void RadioGroup::MarkSelectedAsTabStop() {
  MarkCheckedAsTabStop(buttons_);
}

}  // namespace brannoc
