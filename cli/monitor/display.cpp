/*
 * Turns what the monitor worked out about a message, or about the whole run, into text for output.
 * FormatBlock and FormatJson take the same report and both pass its bytes through RenderHex and
 * RenderText, so the two outputs spell a byte the same way. FormatStatus needs only the running
 * statistics. Nothing here keeps state or writes anything out: each call builds a new string, so
 * calls need no order.
 */
#include "cli/monitor/display.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "cli/process/json_text.h"
#include "cli/replay/capture.h"
#include "transmit/clock_text.h"

namespace brannoc::monitor {
namespace {

// Indexed by byte value, so the order is the meaning: entry 0x0A must stay "LF". An entry left out
// at the end would be an empty view, which RenderText takes as having no name.
constexpr std::array<std::string_view, 0x20> kControlNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
    "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

// A negative length is snprintf's sign of an error and gives an empty string here.
std::string Printf(const char* format, auto... values) {
  char text[128];
  const int length = std::snprintf(text, sizeof text, format, values...);
  return std::string(text, static_cast<std::size_t>(std::max(length, 0)));
}

double Milliseconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

std::string Quoted(std::string_view bytes) {
  return bytes.empty() ? "nothing" : RenderHex(bytes, " ") + " \"" + RenderText(bytes) + "\"";
}

std::string DiffLine(const ByteDiff& diff) {
  std::string line = "  at " + std::to_string(diff.expectedOffset);
  if (diff.gotOffset != diff.expectedOffset)
    line += " (received at " + std::to_string(diff.gotOffset) + ")";
  return line + ": expected " + Quoted(diff.expected) + ", got " + Quoted(diff.got) + "\n";
}

// Unknown leaves the switch for the shared return, so a value outside the enumerators reads
// "unknown" too.
std::string_view MatchWord(MatchKind kind) {
  switch (kind) {
    case MatchKind::Exact:
      return "exact";
    case MatchKind::Near:
      return "near";
    case MatchKind::Unknown:
      break;
  }
  return "unknown";
}

}  // namespace

// The size check keeps the index inside the table. 0x7F lies outside it and so has no name here;
// RenderText writes it as a number.
std::string_view ControlName(unsigned char byte) {
  return byte < kControlNames.size() ? kControlNames[byte] : std::string_view();
}

std::string RenderText(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    // Plain char may be signed: without the cast 0xE9 would be negative and miss the 0x7F test
    // below instead of becoming "<0xE9>".
    const auto byte = static_cast<unsigned char>(c);
    if (const auto name = ControlName(byte); !name.empty()) {
      text += '<';
      text += name;
      text += '>';
    } else if (byte >= 0x7F) {
      text += Printf("<0x%02X>", byte);
    } else {
      text += c;
    }
  }
  return text;
}

std::string RenderHex(std::string_view bytes, std::string_view separator) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Room for one separator more than is used: three bytes with a space reserve 9 characters and
  // fill 8.
  hex.reserve(bytes.size() * (2 + separator.size()));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) hex += separator;
    const auto byte = static_cast<unsigned char>(bytes[i]);
    // High half first: 0xA3 gives digits 10 and 3, "a3". The unsigned byte keeps both indexes
    // within 0 to 15.
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

std::string_view TemplateMatchWord(tpl::MatchStatus status) {
  switch (status) {
    case tpl::MatchStatus::Good:
      return "good";
    case tpl::MatchStatus::BadShape:
      return "bad shape";
    case tpl::MatchStatus::BadChecksum:
      return "bad checksum";
  }
  return "";
}

std::string FormatBlock(const MessageReport& report, std::size_t bytesPerRow) {
  // A zero would keep the row loop from ever advancing and make the width below wrap around.
  if (bytesPerRow == 0) bytesPerRow = 16;
  const std::string_view bytes = report.message.bytes;
  std::string block = ClockTime(report.arrival) + "  ";
  block += report.sincePrevious ? Printf("+%.1f ms", Milliseconds(*report.sincePrevious))
                                : std::string("first");
  block += "  " + std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte  " : " bytes  ");
  block += Describe(report.naming);
  if (report.message.cut) block += " (cut)";
  if (report.templateMatch)
    block += "  template: " + std::string(TemplateMatchWord(*report.templateMatch));
  block += '\n';

  // Two digits and a space per byte, less the last space: 16 bytes take 47 characters.
  const std::size_t hexWidth = bytesPerRow * 3 - 1;
  for (std::size_t offset = 0; offset < bytes.size(); offset += bytesPerRow) {
    const std::string_view row = bytes.substr(offset, bytesPerRow);
    std::string hex = RenderHex(row, " ");
    // Pads a short last row: 4 bytes fill 11 characters and get 36 spaces. A row never exceeds the
    // width, so nothing is cut off.
    hex.resize(hexWidth, ' ');
    block += Printf("  %04zx  ", offset) + hex + "  " + RenderText(row) + '\n';
  }
  if (report.naming.kind == MatchKind::Near)
    for (const ByteDiff& diff : report.naming.diffs) block += DiffLine(diff);
  return block + '\n';
}

std::string FormatJson(const MessageReport& report) {
  const Naming& naming = report.naming;
  // Made an array explicitly, so that a message without differences shows [] and not null.
  nlohmann::ordered_json diffs = nlohmann::ordered_json::array();
  for (const ByteDiff& diff : naming.diffs) {
    diffs.push_back({{"expected_offset", diff.expectedOffset},
                     {"got_offset", diff.gotOffset},
                     {"expected_hex", RenderHex(diff.expected)},
                     {"got_hex", RenderHex(diff.got)},
                     {"expected_text", RenderText(diff.expected)},
                     {"got_text", RenderText(diff.got)}});
  }
  // Keys come out in the order listed. The gap and the name start as null to hold their places,
  // and the assignments below replace the values there; "template" is added at the end, and only
  // when a template was checked.
  nlohmann::ordered_json record = {
      {"time", UtcTimestamp(report.arrival, SecondFraction::Milliseconds)},
      {cli::kCaptureGap, nullptr},
      {"length", report.message.bytes.size()},
      {cli::kCaptureHex, RenderHex(report.message.bytes)},
      {"text", RenderText(report.message.bytes)},
      {"name", nullptr},
      {"match", MatchWord(naming.kind)},
      {"diffs", std::move(diffs)},
      {"cut", report.message.cut},
  };
  // Scaling by 1000 around the rounding keeps three decimals: 250.123456 ms becomes 250123 and
  // then 250.123.
  if (report.sincePrevious)
    record[cli::kCaptureGap] = std::round(Milliseconds(*report.sincePrevious) * 1000) / 1000;
  if (naming.kind != MatchKind::Unknown) record["name"] = naming.name;
  if (report.templateMatch) record["template"] = TemplateMatchWord(*report.templateMatch);
  // A name given by the caller may hold bytes that are no UTF-8; they must not end the monitor.
  return cli::JsonText(record);
}

std::string FormatStatus(const MessageStats& stats) {
  std::string line = "messages " + std::to_string(stats.Messages()) + "  bytes " +
                     std::to_string(stats.Bytes()) + "  period ";
  const auto periods = stats.LatestPeriods();
  // Without periods the dash completes the line already begun, and the dereferences below are not
  // reached.
  if (!periods) return line + "-";
  const auto ms = [](std::chrono::nanoseconds time) {
    return std::chrono::duration<double, std::milli>(time).count();
  };
  return line + Printf("median %.1f ms  p5..p95 %.1f..%.1f ms", ms(periods->median),
                       ms(periods->p5), ms(periods->p95));
}

}  // namespace brannoc::monitor
