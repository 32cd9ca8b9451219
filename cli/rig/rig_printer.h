// The one output every line of a rig writes to: its ticks, exchanges and summaries, gathered and
// written out in batches, or sent to the journal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "cli/running/answer_runner.h"
#include "cli/running/answering_port.h"
#include "cli/running/line_runner.h"
#include "cli/running/tick_report.h"

namespace brannoc::cli {

// The ticks and summaries of every line, each a whole line on the shared output: the one thing the
// lines share. Lines are gathered and written out together every kFlushEvery, so that a rig of
// many lines does not pay a write to its log for every tick; whatever is gathered is written when
// the printer goes. Once a write fails nothing more is written, and OutputError tells why. With
// `journal` each line goes to the journal as an entry of its own instead, straight away, and to the
// output only when the journal did not take it. Every member may be called from any line's thread.
class RigPrinter {
 public:
  static constexpr std::chrono::milliseconds kFlushEvery{20};

  // Text lines on `out`, or a JSON object per line with `json`; starts the flushing.
  RigPrinter(bool json, bool journal, std::ostream& out);

  // A tick of line `name`: "name: " and its tick line, or the tick's JSON with "line" first.
  void Tick(const std::string& name, const TickRecord& record);
  // An answering line's exchange, and what else its port met.
  void Exchange(const std::string& name, const ExchangeRecord& record);
  void Event(const std::string& name, const LineEvent& event);
  // The end of an answering line's run.
  void Summary(const std::string& name, const AnswerReport& report);
  // The end of a line that only ticks, on `interval` when it has one.
  void Summary(const std::string& name, const LineReport& report,
               std::optional<std::chrono::milliseconds> interval);

  // What the run as a whole says (a control command carried out): `object` with JSON, else
  // `words`; written out at once rather than with the next batch, as whoever drives the run waits
  // for it, by the flusher (a control command's answer never waits for the output).
  void Announce(const nlohmann::ordered_json& object, const std::string& words);
  // That the run is ready, as Announce, but written out on the calling thread before this returns.
  void AnnounceReady(const nlohmann::ordered_json& object, const std::string& words);

  // The errno of the write to the output that failed; 0 while all went out.
  int OutputError() const { return outputError_; }

  // Writes out what is gathered and ends the flushing; nothing is written after.
  void Finish();

 private:
  // Gathers `line` for the next flush.
  void Write(const std::string& line);
  // Writes out what is gathered, on the calling thread, after whatever another thread is writing.
  void WriteOut();
  // Writes out what is gathered every kFlushEvery, and once more at `stop`.
  void FlushUntil(const std::stop_token& stop);

  bool json_;
  bool journal_;
  std::ostream& out_;
  std::mutex writeMutex_;             // held while writing to out_, so that batches go out in order
  std::mutex mutex_;                  // of pending_
  std::condition_variable_any wake_;  // ends the flusher's wait: an announcement, the stop
  std::string pending_;
  bool flushNow_ = false;
  ShownNotes notes_;  // of every line, each under its line's name
  std::atomic<int> outputError_{0};
  std::jthread flusher_;  // last: it starts once the rest is there
};

}  // namespace brannoc::cli
