// The line below the window's controls that shows the status text: the last tick's outcome, with
// the counters since start beside it and the latest outcomes in its tooltip. Never modal.
#pragma once

#include <QWidget>

#include "window/status_text.h"

class QLabel;

namespace brannoc {

class StatusLine : public QWidget {
 public:
  // Shows `text`, which must outlive the line; call Refresh when it changes.
  StatusLine(const StatusText& text, QWidget* parent);

  // Shows the status text as it is now.
  void Refresh();

  const OutcomeLog& Log() const { return text_.Log(); }
  // The last tick's time and outcome in full (the line itself may be elided to fit).
  QString LastText() const;
  // The counters as shown: "sent 3, skipped 0, failed 1".
  QString CountsText() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  const StatusText& text_;
  QLabel* outcome_;
  QLabel* counts_;
};

}  // namespace brannoc
