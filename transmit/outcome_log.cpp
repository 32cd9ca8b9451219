/*
 * Ticks and notes share one bounded list that drops its oldest entries, while the counters go on
 * counting ticks that have left it.
 */
#include "transmit/outcome_log.h"

namespace brannoc {

void OutcomeLog::Add(const TickOutcome& outcome) {
  CountResult(counts_, outcome.result);
  Keep({outcome.startedAt, Describe(outcome)});
}

void OutcomeLog::AddNote(std::string text, std::chrono::system_clock::time_point at) {
  Keep({at, std::move(text)});
}

void OutcomeLog::Keep(Entry entry) {
  recent_.push_back(std::move(entry));
  while (recent_.size() > keep_) recent_.pop_front();
}

}  // namespace brannoc
