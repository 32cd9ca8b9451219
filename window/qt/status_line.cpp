/*
 * Shows a StatusText it only refers to, as two labels and a tooltip. Nothing here signals a change
 * in that text: Refresh reads it anew, and within the class only construction and resizing call
 * it.
 */
#include "window/qt/status_line.h"

#include <QHBoxLayout>
#include <QLabel>

namespace brannoc {

namespace {

QString Text(const std::string& bytes) {
  return QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace

StatusLine::StatusLine(const StatusText& text, QWidget* parent)
    : QWidget(parent), text_(text), outcome_(new QLabel(this)), counts_(new QLabel(this)) {
  outcome_->setTextFormat(Qt::PlainText);
  counts_->setTextFormat(Qt::PlainText);
  // The outcome takes what the counters leave, and is elided to it; the tooltip has it whole.
  outcome_->setMinimumWidth(1);
  // With Ignored, a long outcome's size hint cannot widen the line; the label gets only the space
  // left over.
  outcome_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addWidget(outcome_, 1);
  layout->addWidget(counts_, 0);
  Refresh();
}

QString StatusLine::LastText() const {
  return Text(text_.LastText());
}

QString StatusLine::CountsText() const {
  return Text(text_.CountsText());
}

void StatusLine::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Refresh();
}

void StatusLine::Refresh() {
  counts_->setText(CountsText());
  // Elided from the full text each time, so widening the line brings back what was cut.
  outcome_->setText(
      outcome_->fontMetrics().elidedText(LastText(), Qt::ElideRight, outcome_->width()));
  setToolTip(Text(text_.History()));
}

}  // namespace brannoc
