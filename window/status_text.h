// What the status line below the window's controls says: the last tick's time and outcome, the
// counters since start beside it, and the latest outcomes for its tooltip. Texts are bytes in the
// encoding the core uses.
#pragma once

#include <string>

#include "transmit/outcome_log.h"

namespace brannoc {

class StatusText {
 public:
  // Takes `outcome` as the last tick's and counts it; its note, if any, goes into the history
  // first.
  void Show(const TickOutcome& outcome);

  const OutcomeLog& Log() const { return log_; }
  // The last tick's time and outcome in full: "12:01:03.412 sent 116 bytes to ...". Empty before
  // the first.
  const std::string& LastText() const { return last_; }
  // The counters: "sent 3, skipped 0, failed 1".
  std::string CountsText() const;
  // The tooltip: the counters "since start", then one line per kept outcome, oldest first.
  std::string History() const;

 private:
  OutcomeLog log_;
  std::string last_;
};

}  // namespace brannoc
