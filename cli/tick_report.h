// How a line's ticks and its summary are shown: a line of words per tick for people, a JSON object
// per tick for machines, or nothing but the summary.
#pragma once

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "cli/line_runner.h"

namespace brannoc::cli {

enum class OutputMode {
  Text,   // TickLine per tick, SummaryLine at the end
  Json,   // TickJson per tick, SummaryJson at the end, one object a line
  Quiet,  // SummaryLine only
};

// The local time of day to the millisecond: "14:03:07.250".
std::string LocalClockTime(std::chrono::system_clock::time_point time);

// The UTC time to the microsecond in ISO 8601: "2026-12-16T14:03:07.250123Z".
std::string UtcTimestamp(std::chrono::system_clock::time_point time);

// A tick for people: its local start time and Describe's words,
// "14:03:07.250 sent 116 bytes to /dev/ttyUSB0 (COM1), 9600 8N1, 121 ms on the wire".
std::string TickLine(const TickRecord& record);

// A tick for machines: "tick" (from 1), "outcome" (ResultName), "failed", "message" (Describe),
// "time" (UtcTimestamp of its start), "scheduled_ms" and "started_ms" (from the line's start on the
// monotonic clock), "port", "device", "baud", "frame", "bytes_written", "bytes_total",
// "on_wire_ms"; for a failed tick "error" {"call", "code", "text"}, and "detail", "advice", "note",
// "device_group" where the outcome has them.
nlohmann::ordered_json TickJson(const TickRecord& record);

// The end of a run for people: "3 ticks: 3 sent, 0 skipped, 0 failed" ("3 ticks (stopped): ..."
// when a stop ended it), then, when periods were measured, "; period median 200.004 ms, p95
// deviation 0.052 ms from 200 ms". `interval` is nullopt for a single tick. A replay adds "; replay
// late by median 0.061 ms, p95 0.140 ms, worst 1.210 ms against the recorded offsets", a run that
// failed before its schedule ended "; ended early: " and why.
std::string SummaryLine(const LineReport& report,
                        std::optional<std::chrono::milliseconds> interval);

// The end of a run for machines: {"summary": {"ticks", "sent", "skipped", "failed", "interval_ms",
// "period_median_ms", "period_p95_deviation_ms", "periods", "stopped", "exit_status"}}, with null
// for what was not measured; a replay adds "replay_late_median_ms", "replay_late_p95_ms" and
// "replay_late_worst_ms" before "stopped", a run that ended early "failure" after it.
nlohmann::ordered_json SummaryJson(const LineReport& report,
                                   std::optional<std::chrono::milliseconds> interval);

// Writes ticks and the summary to `out` in one mode, a whole line at a time and flushed, so that a
// reader sees each tick as it ends. Ticks may come from several threads.
class TickPrinter {
 public:
  TickPrinter(OutputMode mode, std::ostream& out) : mode_(mode), out_(out) {}

  void Tick(const TickRecord& record);
  void Summary(const LineReport& report, std::optional<std::chrono::milliseconds> interval);

 private:
  void Write(const std::string& line);

  OutputMode mode_;
  std::ostream& out_;
  std::mutex mutex_;
};

}  // namespace brannoc::cli
