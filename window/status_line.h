// The line below the window's controls that says what the last tick did, with the counters since
// start beside it and the latest outcomes in its tooltip. Never modal.
#pragma once

#include <QWidget>

#include "transmit/outcome_log.h"

class QLabel;

namespace brannoc {

class StatusLine : public QWidget {
 public:
  explicit StatusLine(QWidget* parent);

  // Shows `outcome` as the last tick's and counts it.
  void Show(const TickOutcome& outcome);
  // Adds a note to the history without changing the last tick's line.
  void Note(const QString& text);

  const OutcomeLog& Log() const { return log_; }
  // The last tick's time and outcome in full (the line itself may be elided to fit).
  const QString& LastText() const { return last_; }
  // The counters as shown: "sent 3, skipped 0, failed 1".
  QString CountsText() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Refresh();

  OutcomeLog log_;
  QString last_;
  QLabel* outcome_;
  QLabel* counts_;
};

}  // namespace brannoc
