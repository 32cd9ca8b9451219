/*
 * Turns tick outcomes into the status texts: Show logs an outcome and stores its line, while the
 * counters and history are built from the log on each call.
 */
#include "window/status_text.h"

#include "transmit/clock_text.h"

namespace brannoc {

void StatusText::Show(const TickOutcome& outcome) {
  // The note takes the tick's start time, like the outcome logged after it.
  if (!outcome.note.empty()) log_.AddNote(outcome.note, outcome.startedAt);
  log_.Add(outcome);
  last_ = AtClockTime(outcome.startedAt, Describe(outcome));
}

std::string StatusText::CountsText() const {
  const auto& totals = log_.Totals();
  return "sent " + std::to_string(totals.sent) + ", skipped " + std::to_string(totals.skipped) +
         ", failed " + std::to_string(totals.failed);
}

std::string StatusText::History() const {
  std::string history = CountsText() + " since start";
  for (const OutcomeLog::Entry& entry : log_.Recent())
    history += "\n" + AtClockTime(entry.at, entry.text);
  return history;
}

}  // namespace brannoc
