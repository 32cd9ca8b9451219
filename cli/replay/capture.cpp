/*
 * Reads a capture, one JSON object a line, and checks it on the way. CaptureReader hands out one
 * message at a time with its offset from the first, gathers the settings and the first gap, and
 * stops for good at the end or the first fault. CheckCapture drains such a reader to sum the
 * capture up, and CheckCaptureFile does so for a path. CaptureLineObject writes the settings line
 * that the reader takes back.
 */
#include "cli/replay/capture.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "cli/process/json_text.h"
#include "platform/file_head.h"
#include "platform/file_refusal.h"
#include "platform/file_text.h"
#include "platform/sysutils.h"
#include "transmit/messages.h"

namespace brannoc::cli {
namespace {

using std::chrono::nanoseconds;
using Json = nlohmann::json;

// The longest a capture may run from its first message to its last: far beyond any real recording,
// and far from the limit of the clock's nanoseconds, so that offsets add up without overflow.
constexpr double kLongestOffsetMs = 100.0 * 365 * 24 * 3600 * 1000;

// Counts "\r" as blank, so an empty line of a file with CRLF endings is skipped too.
bool Blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Why a line is no message of a capture.
struct Unfit {
  std::string why;
};

// The bytes of a "hex" text, or why it is none.
std::variant<std::string, Unfit> HexBytes(std::string_view hex) {
  if (hex.empty()) return Unfit{"hex is empty: a message has at least one byte"};
  if (hex.size() % 2 != 0) return Unfit{"hex has an odd number of digits"};
  if (hex.size() / 2 > MaxLineMessage)
    return Unfit{"a message of " + std::to_string(hex.size() / 2) + " bytes: the limit is " +
                 std::to_string(MaxLineMessage)};
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]);
    const int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0)
      return Unfit{"hex holds \"" + std::string(hex.substr(i, 2)) +
                   "\", which is not two hex digits"};
    // "4f" gives 4 * 16 + 15 = 79, the byte "O".
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

// The line's object: its baud and frame, when it has them.
std::optional<std::string> ReadSettings(const Json& object, CaptureSettings& settings) {
  // An absent key leaves its setting as it was; nullopt at the end means nothing was refused.
  if (const auto baud = object.find(kCaptureBaud); baud != object.end()) {
    // A number written 9600.0 is a float to the parser and is refused.
    if (!baud->is_number_integer()) return std::string(kCaptureBaud) + " must be a whole number";
    auto rate = CheckBaud(baud->get<std::int64_t>());
    if (const auto* refused = std::get_if<SettingRefusal>(&rate))
      return std::string(kCaptureBaud) + ": " + refused->text;
    settings.baud = std::get<std::int32_t>(rate);
  }
  if (const auto frame = object.find(kCaptureFrame); frame != object.end()) {
    if (!frame->is_string()) return std::string(kCaptureFrame) + " must be a text such as \"8N1\"";
    auto parsed = ParseFrame(frame->get_ref<const std::string&>());
    if (const auto* refused = std::get_if<SettingRefusal>(&parsed))
      return std::string(kCaptureFrame) + ": " + refused->text;
    settings.frame = std::get<Frame>(parsed);
  }
  return std::nullopt;
}

}  // namespace

std::variant<bool, CaptureError> CaptureReader::ReadLine(std::string& line) {
  line.clear();
  std::streambuf* in = in_.rdbuf();
  if (in == nullptr) return false;
  int c = in->sbumpc();
  // End of input before any character is the end; after some, the loop below returns them as a
  // last line without a newline.
  if (c == std::char_traits<char>::eof()) return false;
  ++line_;
  for (; c != std::char_traits<char>::eof() && c != '\n'; c = in->sbumpc()) {
    // Checked before the append, so an endless line cannot grow the text past the limit; a line of
    // exactly the limit passes.
    if (line.size() == kMaxCaptureLine)
      return CaptureError{line_, "the line is longer than " + std::to_string(kMaxCaptureLine) +
                                     " characters, which no message of a capture is"};
    line += static_cast<char>(c);
  }
  return true;
}

std::variant<CapturedMessage, CaptureEnd, CaptureError> CaptureReader::Next() {
  // An end or a fault is final: later calls repeat it without touching the stream.
  if (ended_) return std::visit([](auto end) -> decltype(Next()) { return end; }, *ended_);
  const auto fault = [this](std::string message) -> decltype(Next()) {
    ended_ = CaptureError{line_, std::move(message)};
    return std::get<CaptureError>(*ended_);
  };
  std::string text;
  for (;;) {
    auto read = ReadLine(text);
    if (auto* error = std::get_if<CaptureError>(&read)) {
      ended_ = std::move(*error);
      return std::get<CaptureError>(*ended_);
    }
    if (!std::get<bool>(read)) {
      ended_ = CaptureEnd{};
      return CaptureEnd{};
    }
    if (Blank(text)) continue;

    // With exceptions off, a syntax error gives a discarded value, which is no object, so the next
    // line refuses it.
    const Json object = Json::parse(text, nullptr, false);
    if (!object.is_object()) return fault("the line is no JSON object");
    const auto hex = object.find(kCaptureHex);
    // The line's object stands first, and is the one line without bytes.
    const bool first = !anyObject_;
    // Set by a message as well, so a line without hex is taken as settings only if no object came
    // before it.
    anyObject_ = true;
    if (hex == object.end() && first) {
      if (auto refused = ReadSettings(object, settings_)) return fault(std::move(*refused));
      continue;
    }
    if (hex == object.end()) return fault("no hex: the line is no message of a capture");
    if (!hex->is_string()) return fault("hex must be a text of hex digits");
    auto bytes = HexBytes(hex->get_ref<const std::string&>());
    if (auto* unfit = std::get_if<Unfit>(&bytes)) return fault(std::move(unfit->why));

    const auto gap = object.find(kCaptureGap);
    std::optional<nanoseconds> gapTime;
    if (gap != object.end() && !gap->is_null()) {
      if (!gap->is_number()) return fault("gap_ms must be a number of milliseconds");
      const double ms = gap->get<double>();
      if (!(ms >= 0)) return fault("gap_ms is negative");
      if (ms > kLongestOffsetMs) return fault("gap_ms is longer than a hundred years");
      // 2.5 ms becomes 2500000 ns; the limit above keeps the product within the range of 64 bits.
      gapTime = nanoseconds(std::llround(ms * 1e6));
    } else if (messages_ > 0) {
      return fault(gap == object.end()
                       ? "no gap_ms: only the first message may go without it"
                       : "gap_ms is null: only the first message may go without it");
    }
    if (messages_ == 0) {
      // Kept apart and not added to the offset: it serves the loop gap, not the first message's
      // place.
      firstGap_ = gapTime;
    } else {
      // The gap is set here, as a later message without one was refused above. The sum cannot
      // overflow before its check: both terms are at most about 3.15e18 ns, and 64 bits hold
      // 9.22e18.
      offset_ += *gapTime;
      if (offset_.count() > kLongestOffsetMs * 1e6)
        return fault("the capture runs longer than a hundred years");
    }
    ++messages_;
    return CapturedMessage{std::move(std::get<std::string>(bytes)), offset_, line_};
  }
}

std::variant<CaptureFacts, CaptureError> CheckCapture(std::istream& in) {
  CaptureReader reader(in);
  CaptureFacts facts;
  std::optional<nanoseconds> secondGap;
  for (;;) {
    auto next = reader.Next();
    if (auto* error = std::get_if<CaptureError>(&next)) return std::move(*error);
    if (std::holds_alternative<CaptureEnd>(next)) break;
    const CapturedMessage& message = std::get<CapturedMessage>(next);
    // The first message adds no gap, so the second's offset is its own gap.
    if (++facts.messages == 2) secondGap = message.offset;
    facts.longestGap = std::max(facts.longestGap, message.offset - facts.lastOffset);
    facts.lastOffset = message.offset;
  }
  if (facts.messages == 0) return CaptureError{0, "the capture holds no message"};
  facts.settings = reader.Settings();
  // Falls back in order: the first message's own gap, else the second's, else the default for a
  // lone message without one.
  facts.loopGap = reader.FirstGap().value_or(secondGap.value_or(kDefaultLoopGap));
  return facts;
}

// Nullopt does not promise a readable file: a path that is missing or cannot be looked up passes,
// and opening it reports the failure. The type is looked up without opening, since opening a FIFO
// could block until a writer came.
std::optional<CaptureError> CaptureFileRefusal(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::status(FilePath(path), error);
  if (error || !fs::exists(status) || fs::is_regular_file(status)) return std::nullopt;
  const std::string why = fs::is_directory(status) ? ErrnoText(EISDIR) : kNotARegularFile;
  return CaptureError{0, "cannot read the capture: " + why};
}

std::variant<CaptureFacts, CaptureError> CheckCaptureFile(const std::string& path) {
  if (auto refused = CaptureFileRefusal(path)) return std::move(*refused);
  // Binary, so the reader sees the bytes as stored; a "\r" before the newline is whitespace to the
  // JSON parser.
  std::ifstream file(FilePath(path), std::ios::binary);
  if (!file) return CaptureError{0, "cannot read the capture"};
  return CheckCapture(file);
}

// Gives one line without its newline, under the keys ReadSettings looks up; having no hex, it is
// read as settings when it stands first.
std::string CaptureLineObject(bool virtualLine, const std::string& name, const LineSettings& line) {
  nlohmann::ordered_json object;
  object[virtualLine ? "virtual_line" : "device"] = name;
  object[std::string(kCaptureBaud)] = line.baudRate;
  object[std::string(kCaptureFrame)] = FrameName(line.frame);
  // A device's name need not be UTF-8.
  return JsonText(object);
}

std::string DescribeCaptureError(const std::string& path, const CaptureError& error) {
  return FileRefusal(path, error.line, error.message);
}

}  // namespace brannoc::cli
