// A sender's running account of its ticks: counters since start and the latest outcomes.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

#include "transmit/clock_text.h"
#include "transmit/outcome.h"

namespace brannoc {

class OutcomeLog {
 public:
  struct Counts {
    std::size_t sent = 0;
    std::size_t skipped = 0;
    std::size_t failed = 0;
  };
  struct Entry {
    std::chrono::system_clock::time_point at;
    std::string text;  // Describe() of the outcome, or a note
  };

  // Keeps the last `keep` entries.
  explicit OutcomeLog(std::size_t keep = 20) : keep_(keep) {}

  // Counts `outcome` (sent, skipped or failed; not-sending counts as none of them) and keeps it.
  void Add(const TickOutcome& outcome);
  // Keeps a note that is no tick's outcome ("no access to /run/lock: ...").
  void AddNote(std::string text, std::chrono::system_clock::time_point at);

  const Counts& Totals() const { return counts_; }
  // Oldest first.
  const std::deque<Entry>& Recent() const { return recent_; }

 private:
  void Keep(Entry entry);

  std::size_t keep_;
  Counts counts_;
  std::deque<Entry> recent_;
};

}  // namespace brannoc
