// What an answering line's exchanges and run come to, in words: a line for people and an object
// for machines per exchange, the run's summary, and the transcript's lines. Beside tick_report,
// which says the same of ticks.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/running/answer_runner.h"

namespace brannoc::cli {

// A time in milliseconds (to the microsecond) as a number and as "0.210 ms"; the wall-clock time
// of a steady-clock instant, by their offset now; bytes as lower-case hex digits, two a byte.
double Milliseconds(std::chrono::nanoseconds time);
std::string FixedMs(std::chrono::nanoseconds time);
std::chrono::system_clock::time_point WallTime(std::chrono::steady_clock::time_point at);
std::string HexBytes(std::string_view bytes);

// A request or reply for a text line: printable ASCII as it is, every other byte as \xNN (\r, \n
// and \t by their names).
std::string VisibleBytes(std::string_view bytes);

// An exchange for people. Text rules: "14:03:07.250 *IDN? -> rule idn: "ACME,PS-1\n" in 0.210 ms";
// Modbus: "14:03:07.250 slave 7 read-holding-registers 0+10 -> [...] in 2.104 ms". A reply that
// failed or was not sent says so; a rule skipped for too much work is named.
std::string ExchangeLine(const ExchangeRecord& record);

// An exchange for machines: {"exchange" (from 1), "time", "outcome" ("failed" when the reply's
// write failed, "not-sent" when the run ended before its time), then by kind, and "delay_ms",
// "turnaround_ms" (null when nothing was written), "error" {"call", "code", "text"} when the
// reply's write failed}. Text rules: "request", "by", "rule" (null when none), "bad_checksum",
// "reply" (null when none), "fault", "cut", "too_complex" (the rules skipped for too much work).
// Modbus: "slave", "function" (its name, null for garbage), "read" and "written" ({"address",
// "count", "values"}, null when none), "exception" (null when none), "fault", "request" and
// "reply" (hex; reply null when none).
nlohmann::ordered_json ExchangeJson(const ExchangeRecord& record);

// The end of an answering run for people and for machines ({"summary": {...}}).
std::string AnswerSummaryLine(const AnswerReport& report);
nlohmann::ordered_json AnswerSummaryJson(const AnswerReport& report);

// A transcript line in the capture format: a "hex" and "gap_ms" object (gap from the previous
// line's first byte; null for the first) marked with "direction": "in" for a request (its end
// bytes included), "out" for a reply, and the "time". CaptureReader reads it as a message.
nlohmann::ordered_json TranscriptLine(std::string_view bytes, bool in,
                                      std::chrono::system_clock::time_point at,
                                      std::optional<std::chrono::nanoseconds> gap);

}  // namespace brannoc::cli
