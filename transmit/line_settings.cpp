/*
 * Converts port, baud and frame texts to settings and back, and derives write time-outs from them.
 * Two paths lead in: ParseLineSettings reads loosely and leaves bad numbers to StrToInt, while
 * ParseFrame, ParseBaud and CheckBaud return a value or a refusal with its reason. WriteTimeouts
 * builds on WireTime, which needs only the frame and rate.
 */
#include "transmit/line_settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "platform/serial/port_names.h"
#include "platform/sysutils.h"

namespace brannoc {

using namespace std::chrono;

namespace {

constexpr serial::DWORD kReadTotalTimeoutMs = 5000;
constexpr milliseconds kWriteGrace{1000};

}  // namespace

std::string PortName(const std::string& portText) {
  if (serial::IsDevicePath(portText)) return portText;
  std::string name = "COM";
  // Only the first character counts, so "13" gives COM1; COM13 has to come as a device path.
  if (!portText.empty()) name += portText.front();
  return name;
}

serial::BYTE FrameParity(const std::string& frameText) {
  // The size check keeps substr from throwing on an empty text. The match is case-sensitive,
  // unlike ParseFrame: "7e1" has no parity here.
  const std::string second = frameText.size() >= 2 ? frameText.substr(1, 1) : std::string();
  if (second == "O") return serial::ODDPARITY;
  if (second == "E") return serial::EVENPARITY;
  return serial::NOPARITY;
}

LineSettings ParseLineSettings(const std::string& portText, const std::string& baudText,
                               const std::string& frameText) {
  LineSettings line;
  line.portName = PortName(portText);
  line.baudRate = StrToInt(baudText);
  line.frame.dataBits = StrToInt(frameText.substr(0, 1));
  line.frame.parity = FrameParity(frameText);
  return line;
}

std::variant<Frame, SettingRefusal> ParseFrame(std::string_view code) {
  const auto refuse = [code](std::string_view why) {
    return SettingRefusal{"\"" + std::string(code) + "\" is no frame: " + std::string(why)};
  };
  if (code.size() < 2 || code.size() > 3)
    return refuse(
        "give data bits 5 to 8, parity N, O, E, M or S and stop bits 1 or 2, such as "
        "8N1 or 7E1");
  Frame frame;
  if (code[0] < '5' || code[0] > '8') return refuse("the data bits are 5 to 8");
  frame.dataBits = code[0] - '0';
  const std::string_view letters = serial::kParityLetters;
  // The letter's position in kParityLetters is the parity code, and FrameName indexes the same
  // table to go back. toupper needs the unsigned char, since a negative value is undefined.
  const std::size_t parity =
      letters.find(static_cast<char>(std::toupper(static_cast<unsigned char>(code[1]))));
  if (parity == std::string_view::npos) return refuse("the parity is N, O, E, M or S");
  frame.parity = static_cast<serial::BYTE>(parity);
  if (code.size() == 3) {
    if (code[2] != '1' && code[2] != '2') return refuse("the stop bits are 1 or 2");
    frame.stopBits = code[2] - '0';
  }
  return frame;
}

std::variant<std::int32_t, SettingRefusal> ParseBaud(std::string_view text) {
  std::int64_t baud = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), baud);
  // from_chars stops at the first character that is no digit, so "9600x" fails the end check. A
  // number too big for 64 bits still consumes its digits, and "-5" parses, so both fall to the
  // range refusal below.
  if (text.empty() || end != text.data() + text.size() || error == std::errc::invalid_argument)
    return SettingRefusal{"\"" + std::string(text) + "\" is no baud rate: give a whole number"};
  if (error != std::errc() || baud < 1 || baud > std::numeric_limits<std::int32_t>::max())
    return SettingRefusal{"\"" + std::string(text) + "\" is no baud rate: give 1 to 2147483647"};
  return static_cast<std::int32_t>(baud);
}

std::variant<std::int32_t, SettingRefusal> CheckBaud(std::int64_t rate) {
  if (rate < 1 || rate > std::numeric_limits<std::int32_t>::max())
    return SettingRefusal{std::to_string(rate) + " is no baud rate: give 1 to 2147483647"};
  return static_cast<std::int32_t>(rate);
}

std::string FrameName(const Frame& frame) {
  const char parity =
      frame.parity <= serial::SPACEPARITY ? serial::kParityLetters[frame.parity] : '?';
  return std::to_string(frame.dataBits) + parity + std::to_string(frame.stopBits);
}

microseconds WireTime(const LineSettings& line, std::size_t bytes) {
  return ceil<microseconds>(serial::WireTime(line.frame, line.baudRate, bytes));
}

serial::COMMTIMEOUTS WriteTimeouts(const LineSettings& line, std::size_t bytes) {
  // 1000 bytes of 8N1 at 9600 baud take 1041667 us; doubled and rounded up that is 2084 ms, and
  // with the grace 3084 ms.
  const auto bound = ceil<milliseconds>(2 * WireTime(line, bytes)) + kWriteGrace;
  serial::COMMTIMEOUTS timeouts{};
  timeouts.ReadTotalTimeoutConstant = kReadTotalTimeoutMs;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  // Capped before the cast, because a very slow rate with many bytes would otherwise wrap to a
  // short time-out.
  timeouts.WriteTotalTimeoutConstant = static_cast<serial::DWORD>(
      std::min<std::int64_t>(bound.count(), std::numeric_limits<serial::DWORD>::max()));
  return timeouts;
}

}  // namespace brannoc
