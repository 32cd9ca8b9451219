/*
 * Keeps fixed-position controls reachable by moving them under two scroll bars that belong to the
 * form. An event filter sees the form being resized or shown and works out afresh which bars are
 * needed, their places and their ranges. Bar movements and those recalculations both end in one
 * routine that shifts the form's child widgets by the change in offset, so the stored offset must
 * always match how far the children have been moved.
 */
#include "window/qt/form_scroller.h"

#include <QEvent>
#include <QScrollBar>
#include <QWidget>

namespace brannoc {
namespace {

QScrollBar* NewBar(Qt::Orientation orientation, QWidget* form) {
  auto* bar = new QScrollBar(orientation, form);
  bar->setFocusPolicy(Qt::NoFocus);  // not part of the window's tab order
  bar->hide();
  return bar;
}

}  // namespace

FormScroller::FormScroller(QWidget* form, QSize content)
    : QObject(form),
      form_(form),
      content_(content),
      horizontal_(NewBar(Qt::Horizontal, form)),
      vertical_(NewBar(Qt::Vertical, form)) {
  form->installEventFilter(this);
  connect(horizontal_, &QScrollBar::valueChanged, this, [this](int x) {
    ScrollTo({x, offset_.y()});
  });
  connect(vertical_, &QScrollBar::valueChanged, this, [this](int y) {
    ScrollTo({offset_.x(), y});
  });
}

bool FormScroller::eventFilter(QObject* watched, QEvent* event) {
  if (watched == form_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
    Update();
  return QObject::eventFilter(watched, event);
}

// Each bar takes room from the other direction, so a bar may be needed only because the other is.
void FormScroller::Update() {
  const int barWidth = vertical_->sizeHint().width();
  const int barHeight = horizontal_->sizeHint().height();
  bool needH = form_->width() < content_.width();
  bool needV = form_->height() < content_.height();
  // With content 300 by 200, bars 16 thick and a form of 310 by 150, the height asks for a
  // vertical bar; 310 - 16 = 294 is then less than 300, so the horizontal one is needed too. The
  // next line uses the updated needH, so no second pass is required.
  needH = needH || (needV && form_->width() - barWidth < content_.width());
  needV = needV || (needH && form_->height() - barHeight < content_.height());
  const QSize view(form_->width() - (needV ? barWidth : 0),
                   form_->height() - (needH ? barHeight : 0));

  if (needH) horizontal_->setGeometry(0, view.height(), view.width(), barHeight);
  if (needV) vertical_->setGeometry(view.width(), 0, barWidth, view.height());
  // A bar that is not needed gets the range 0 to 0, which forces its value to 0 and so brings the
  // controls back to their places.
  horizontal_->setRange(0, needH ? content_.width() - view.width() : 0);
  vertical_->setRange(0, needV ? content_.height() - view.height() : 0);
  horizontal_->setPageStep(view.width());
  vertical_->setPageStep(view.height());
  horizontal_->setVisible(needH);
  vertical_->setVisible(needV);
  horizontal_->raise();
  vertical_->raise();
  // A range that shrank has clamped the values already; follow them.
  ScrollTo({horizontal_->value(), vertical_->value()});
}

void FormScroller::ScrollTo(QPoint offset) {
  // Controls move against the bar: going from offset 0 to 30 gives a delta of -30. The bars
  // themselves and child windows such as dialogs stay put.
  const QPoint delta = offset_ - offset;
  if (delta.isNull()) return;
  offset_ = offset;
  for (QObject* child : form_->children()) {
    auto* widget = qobject_cast<QWidget*>(child);
    if (widget && widget != horizontal_ && widget != vertical_ && !widget->isWindow())
      widget->move(widget->pos() + delta);
  }
}

}  // namespace brannoc
