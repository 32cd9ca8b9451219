/*
 * Keeps the log of ticks and notes and shows it as two labels and a tooltip. Show and Note write
 * to the log, then Refresh rebuilds the display from the log and last_. Resizing calls Refresh
 * too, as the elision depends on the label's width.
 */
#include "window/status_line.h"

#include <QHBoxLayout>
#include <QLabel>

namespace brannoc {

namespace {

QString Text(const std::string& bytes) {
  return QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace

StatusLine::StatusLine(QWidget* parent)
    : QWidget(parent), outcome_(new QLabel(this)), counts_(new QLabel(this)) {
  outcome_->setTextFormat(Qt::PlainText);
  counts_->setTextFormat(Qt::PlainText);
  // The outcome takes what the counters leave, and is elided to it; the tooltip has it whole.
  outcome_->setMinimumWidth(1);
  outcome_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addWidget(outcome_, 1);
  layout->addWidget(counts_, 0);
  Refresh();
}

void StatusLine::Show(const TickOutcome& outcome) {
  // The note enters the log ahead of its outcome and carries the tick's start time, not the
  // present time.
  if (!outcome.note.empty()) log_.AddNote(outcome.note, outcome.startedAt);
  log_.Add(outcome);
  last_ = Text(ClockTime(outcome.startedAt) + " " + Describe(outcome));
  Refresh();
}

void StatusLine::Note(const QString& text) {
  // Local 8-bit matches the decoding Text does when Refresh reads the entry back.
  log_.AddNote(text.toLocal8Bit().toStdString(), std::chrono::system_clock::now());
  Refresh();
}

QString StatusLine::CountsText() const {
  const auto& totals = log_.Totals();
  return QStringLiteral("sent %1, skipped %2, failed %3")
      .arg(totals.sent)
      .arg(totals.skipped)
      .arg(totals.failed);
}

void StatusLine::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Refresh();
}

void StatusLine::Refresh() {
  counts_->setText(CountsText());
  // last_ keeps the full text, so a wider label can show again what a narrow one cut.
  outcome_->setText(outcome_->fontMetrics().elidedText(last_, Qt::ElideRight, outcome_->width()));

  QString history = CountsText() + QStringLiteral(" since start");
  for (const OutcomeLog::Entry& entry : log_.Recent())
    history += QLatin1Char('\n') + Text(ClockTime(entry.at) + " " + entry.text);
  setToolTip(history);
}

}  // namespace brannoc
