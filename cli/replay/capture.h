// A capture: what `monitor --json` or `monitor --capture` wrote, one JSON object a line, read back
// for a replay. The first line may be the line's object, the settings the monitor read at:
//   {"device": "/dev/ttyUSB1", "baud": 9600, "frame": "8N1"}   (or "virtual_line" for "device")
// older captures have it without "baud" and "frame", or have none. Every other line is a message:
//   {"time": ..., "gap_ms": 250.013, "length": 116, "hex": "0a202b...", "text": ..., ...}
// of which a replay reads "hex" (the bytes) and "gap_ms" (milliseconds from the first byte of the
// message before to this one's, null for the first message only). The writer and the reader take
// the member names from here.
#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "transmit/line_settings.h"
#include "transmit/template/message_size.h"

namespace brannoc::cli {

// The members a replay reads, and those of the line's object.
inline constexpr std::string_view kCaptureHex = "hex";
inline constexpr std::string_view kCaptureGap = "gap_ms";
inline constexpr std::string_view kCaptureBaud = "baud";
inline constexpr std::string_view kCaptureFrame = "frame";

// The longest line a capture may hold. A message of the longest size a line carries
// (MaxLineMessage) takes its hex (2 characters a byte) and its text (at most 6, "\u0001") and
// little else as the monitor writes it; a longer line is no message that could be replayed, and
// a reader that took it whole would hold any amount of memory.
inline constexpr std::size_t kMaxCaptureLine = 16 * MaxLineMessage;

// The gap before the next round's first message when a capture gives none (one message, the
// monitor's null gap).
inline constexpr std::chrono::nanoseconds kDefaultLoopGap = std::chrono::seconds(1);

// The line's settings as the capture's first line recorded them, through the grammar of the
// command line (ParseFrame); nullopt for what it did not.
struct CaptureSettings {
  std::optional<std::int32_t> baud;
  std::optional<Frame> frame;
};

// One recorded message.
struct CapturedMessage {
  std::string bytes;                   // 1 to MaxLineMessage of them
  std::chrono::nanoseconds offset{0};  // from the first message's first byte
  std::uint64_t fileLine = 0;          // from 1
};

// Why a capture was refused.
struct CaptureError {
  std::uint64_t line = 0;  // in the file, from 1; 0 for the whole file (unreadable, empty)
  std::string message;
};

// The end of a capture, reached with no fault.
struct CaptureEnd {};

// Reads a capture from `in` a line at a time, holding one line and nothing of the lines before
// but the running offset, so that a capture of any length takes the same memory. Each message
// line must be an object with "hex" (pairs of hex digits, either case, 1 to
// MaxLineMessage bytes) and "gap_ms" (a number of 0 or more; null or missing only on the
// first message); blank lines are passed over. The first fault ends the reading.
class CaptureReader {
 public:
  explicit CaptureReader(std::istream& in) : in_(in) {}

  // The next message, the end, or the fault that ends the reading; after either of those, the
  // same again.
  std::variant<CapturedMessage, CaptureEnd, CaptureError> Next();

  // What the line's object said, once Next has been called.
  const CaptureSettings& Settings() const { return settings_; }
  // The first message's own gap_ms (a capture cut from a longer one keeps it); nullopt when it
  // had none. Known once the first message is read.
  std::optional<std::chrono::nanoseconds> FirstGap() const { return firstGap_; }

 private:
  // The next line's text, false at the end of the input; a fault when it is too long.
  std::variant<bool, CaptureError> ReadLine(std::string& line);

  std::istream& in_;
  std::uint64_t line_ = 0;
  std::uint64_t messages_ = 0;
  bool anyObject_ = false;  // whether a line held anything
  std::chrono::nanoseconds offset_{0};
  std::optional<std::chrono::nanoseconds> firstGap_;
  CaptureSettings settings_;
  std::optional<std::variant<CaptureEnd, CaptureError>> ended_;
};

// What a whole capture holds, read once through before anything is sent.
struct CaptureFacts {
  CaptureSettings settings;
  std::uint64_t messages = 0;              // 1 or more
  std::chrono::nanoseconds lastOffset{0};  // the last message's offset from the first
  // With a loop, from the last message to the next round's first: the first message's own gap
  // when it has one, else the gap between the first two messages, else kDefaultLoopGap.
  std::chrono::nanoseconds loopGap{0};
  // The longest gap between two messages in a round (the loop gap included with a loop is not);
  // zero for a capture of one message.
  std::chrono::nanoseconds longestGap{0};
};

// Reads the whole of `in` through a CaptureReader. Refuses the first fault with its line, and a
// capture without a message.
std::variant<CaptureFacts, CaptureError> CheckCapture(std::istream& in);

// Why the file at `path` is no capture to open, with line 0, as ReadTextFile refuses a rig file:
// a directory, or anything else that is not a regular file, such as a FIFO (refused without
// waiting for a writer) or a device. Nothing for a regular file, nor for a name the system does
// not know, which opening then refuses. Opens nothing.
std::optional<CaptureError> CaptureFileRefusal(const std::string& path);

// CheckCapture on the file at `path`; a file that cannot be opened, or that CaptureFileRefusal
// refuses, is refused with line 0.
std::variant<CaptureFacts, CaptureError> CheckCaptureFile(const std::string& path);

// The line's object a capture starts with, one line without its end:
// {"device": NAME, "baud": 9600, "frame": "8N1"}, "virtual_line" in place of "device" for a virtual
// line; the frame as FrameName writes it.
std::string CaptureLineObject(bool virtualLine, const std::string& name, const LineSettings& line);

// "capture.jsonl:12: message.", or "capture.jsonl: message." without a line.
std::string DescribeCaptureError(const std::string& path, const CaptureError& error);

}  // namespace brannoc::cli
