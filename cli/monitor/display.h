// How the monitor shows what arrives: a block of hex and text per message, one JSON object per
// message, and a running status line.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "cli/monitor/namer.h"
#include "cli/monitor/splitter.h"
#include "cli/monitor/stats.h"
#include "transmit/template/message_template.h"

namespace brannoc::monitor {

// A message with what the monitor worked out about it.
struct MessageReport {
  Message message;
  // The wall-clock time its first byte arrived.
  std::chrono::system_clock::time_point arrival;
  // The time from the previous message's first byte to this one's (the period); nullopt for the
  // first message.
  std::optional<std::chrono::nanoseconds> sincePrevious;
  Naming naming;
  // How it fits the template the monitor was given, if any.
  std::optional<tpl::MatchStatus> templateMatch;
};

// "good", "bad shape" or "bad checksum".
std::string_view TemplateMatchWord(tpl::MatchStatus status);

// The name of a byte below 0x20 as in the ASCII table ("NUL", "SOH", "LF", "CR", "ESC", "US"), or
// an empty view for every other byte.
std::string_view ControlName(unsigned char byte);

// `bytes` as text: 0x20 to 0x7E as themselves, control bytes by name in angle brackets ("<LF>"),
// 0x7F and above as "<0xNN>" with upper-case hex digits. Always plain ASCII. A "<" in the data
// stands for itself; the hex column tells it from a name.
std::string RenderText(std::string_view bytes);

// `bytes` as lower-case hex pairs, each followed by `separator` but the last (no separator: none).
std::string RenderHex(std::string_view bytes, std::string_view separator = "");

// One block per message, ending in an empty line:
//   12:28:30.123  +250.0 ms  116 bytes  Dravel, exact
//     0000  0a 20 2b 30 36 32 31 20 2b 30 36 32 31 2a 2a 30  <LF> +0621 +0621**0
//     ...
// The header says "first" in place of the period for the first message and "(cut)" after the
// name when the message was ended at the length limit. Rows hold `bytesPerRow` bytes (0 counts as
// 16) with their offset; the text column starts at the same place on every row. A changed copy of
// a known message gets one more line per differing run:
//     at 14: expected 30 "0", got 31 "1"
// with "(received at N)" after the offset when the received bytes are shifted, and "nothing" for
// a side without bytes.
std::string FormatBlock(const MessageReport& report, std::size_t bytesPerRow = 16);

// One JSON object on one line, without a line end, a message of a capture (cli/capture.h):
//   {"time": UtcTimestamp to the millisecond, "gap_ms": period in ms to the microsecond or null,
//    "length": n, "hex": RenderHex, "text": RenderText, "name": name or null, "match":
//    "exact"|"near"|"unknown", "diffs": [{"expected_offset", "got_offset", "expected_hex",
//    "got_hex", "expected_text",
//               "got_text"}], "cut": bool}
std::string FormatJson(const MessageReport& report);

// The running line: "messages 12  bytes 1392  period median 250.0 ms  p5..p95 249.1..251.3 ms",
// with "period -" before the second message. One line, no line end.
std::string FormatStatus(const MessageStats& stats);

}  // namespace brannoc::monitor
