// How a line's ticks and its summary are shown: a line of words per tick for people, a JSON object
// per tick for machines, or nothing but the summary.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>

#include "cli/running/line_runner.h"

namespace brannoc::cli {

enum class OutputMode {
  Text,   // TickLine per tick, SummaryLine at the end
  Json,   // TickJson per tick, SummaryJson at the end, one object a line
  Quiet,  // SummaryLine only
};

// A tick for people: its local start time and Describe's words,
// "14:03:07.250 sent 116 bytes to /dev/ttyUSB0 (COM1), 9600 8N1, 121 ms on the wire", with
// "; note: " and the tick's note after it when it has one and `withNote`. Control characters (of a
// port's path, say) are escaped (ControlsEscaped).
std::string TickLine(const TickRecord& record, bool withNote = false);

// The notes a text output has shown, so that it shows each once: the first tick with a note
// carries it (TickLine's withNote), later ticks with the same note do not. Safe to share between
// the threads of several lines.
class ShownNotes {
 public:
  // Whether `note` is to be shown now on the output of the line named `line` ("" for a run of
  // one line): not empty and not shown for that line before. Remembers it.
  bool FirstTime(const std::string& line, const std::string& note);

 private:
  std::mutex mutex_;
  std::set<std::pair<std::string, std::string>> shown_;
};

// A tick for machines: "tick" (from 1), "outcome" (ResultName), "failed", "message" (Describe),
// "time" (UtcTimestamp of its start, to the microsecond), "scheduled_ms" and "started_ms" (from the
// line's start on the monotonic clock), "port", "device", "baud", "frame", "bytes_written",
// "bytes_total", "on_wire_ms"; for a failed tick "error" {"call", "code", "text"}, and "detail",
// "advice", "note", "device_group" where the outcome has them; "reopened_after" (ResultName of the
// failure that had closed a held port) on a tick that opened it again.
nlohmann::ordered_json TickJson(const TickRecord& record);

// The end of a run for people: "3 ticks: 3 sent, 0 skipped, 0 failed" ("3 ticks (stopped): ..."
// when a stop ended it; ", 1 reopened" after it when a held port was opened again), then, when
// periods were measured, "; period median 200.004 ms, p95 deviation 0.052 ms from 200 ms".
// `interval` is nullopt for a single tick. Control characters are escaped. A replay adds "; replay
// late by median 0.061 ms, p95 0.140 ms, worst 1.210 ms against the recorded offsets", a run that
// failed before its schedule ended "; ended early: " and why.
std::string SummaryLine(const LineReport& report,
                        std::optional<std::chrono::milliseconds> interval);

// The end of a run for machines: {"summary": {"ticks", "sent", "skipped", "failed", "reopened",
// "interval_ms", "period_median_ms", "period_p95_deviation_ms", "periods", "stopped",
// "exit_status"}}, with null for what was not measured; a replay adds "replay_late_median_ms",
// "replay_late_p95_ms" and "replay_late_worst_ms" before "stopped", a run that ended early
// "failure" after it.
nlohmann::ordered_json SummaryJson(const LineReport& report,
                                   std::optional<std::chrono::milliseconds> interval);

// A text for the text output with its control characters written as JSON writes them (ESC as
// \u001b, a line feed as \n), so that a name from a file cannot move the cursor or split a line.
std::string ControlsEscaped(std::string_view text);

// Writes `text` to `out` and flushes it. 0 when `out` took it all; else the errno of the failing
// write (EPIPE, ENOSPC), or EIO when the system told none or `out` had failed before.
int WriteFlushed(std::ostream& out, std::string_view text);

// Says on `err` that standard output failed with `error` ("brannoc-cli: cannot write to
// standard output: Broken pipe"; without the reason for 0, when it is not known) and gives
// kOutputFailed. Called once, by whoever ends the run.
int OutputFailed(int error, std::ostream& err);

// What main does last: unless `status` is kOutputFailed (said already), flushes `out`, and when
// that or an earlier write failed, says so on `err` (with the reason when this flush learns it)
// and gives kOutputFailed; else `status`.
int WithOutputChecked(int status, std::ostream& out, std::ostream& err);

// Writes ticks and the summary to `out` in one mode, a whole line at a time and flushed, so that a
// reader sees each tick as it ends. Ticks may come from several threads. Once a write fails, the
// printer writes nothing more and calls `onFailure` once with the failure's errno.
class TickPrinter {
 public:
  TickPrinter(OutputMode mode, std::ostream& out, std::function<void(int)> onFailure = {})
      : mode_(mode), out_(out), onFailure_(std::move(onFailure)) {}

  void Tick(const TickRecord& record);
  void Summary(const LineReport& report, std::optional<std::chrono::milliseconds> interval);

  // The errno of the first write that failed; 0 while all went out.
  int OutputError() const;

 private:
  void Write(const std::string& line);

  OutputMode mode_;
  std::ostream& out_;
  std::function<void(int)> onFailure_;
  ShownNotes notes_;
  mutable std::mutex mutex_;
  int outputError_ = 0;
};

}  // namespace brannoc::cli
