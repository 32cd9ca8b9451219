// The line settings of a tick in one value, between the operator's texts and the port's DCB, and
// the one grammar of the texts that name them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/serial/serial_api.h"
#include "platform/serial/wire_frame.h"

namespace brannoc {

// The texts a line starts from where the operator gives none: the window's first choices.
inline constexpr const char* kDefaultBaudText = "9600";
inline constexpr const char* kDefaultFrameText = "8N1";
inline constexpr std::int32_t kDefaultBaud = 9600;

// A byte's frame on the wire: data bits, parity (the DCB's code) and stop bits.
using Frame = serial::ByteFrame;

// Port, rate and frame as a tick applies them.
struct LineSettings {
  std::string portName;  // "COM" and one character, or a device path ("/dev/ttyUSB0", "\\.\COM13")
  std::int32_t baudRate = 0;
  Frame frame;

  bool operator==(const LineSettings&) const = default;
};

// Why an operator's text names no setting, in words that say what would: "8X1: the parity is N,
// O, E, M or S".
struct SettingRefusal {
  std::string text;
};

// The frame of a frame code, the one grammar of the command line, rig files, the monitor and
// captures: a data-bit digit 5 to 8, a parity letter N, O, E, M or S in either case ("7e1" is 7E1)
// and a stop-bit digit 1 or 2 (missing: 1). Anything else is refused with the reason.
std::variant<Frame, SettingRefusal> ParseFrame(std::string_view code);

// The rate of a baud text, the one grammar beside ParseFrame: a whole number of 1 to 2147483647
// in decimal digits. Anything else is refused with the reason.
std::variant<std::int32_t, SettingRefusal> ParseBaud(std::string_view text);
// The same rule for a rate given as a number (a rig file's, a capture's).
std::variant<std::int32_t, SettingRefusal> CheckBaud(std::int64_t rate);

// The port name of a port text: a device path (serial::IsDevicePath: beginning with "/", on
// Windows also with "\\.\") names itself; any other is "COM" and the text's first character
// (just "COM" when it is empty).
std::string PortName(const std::string& portText);

// The parity of a frame code by the window's rule: its second character exactly "O" is odd, "E"
// even, else none.
serial::BYTE FrameParity(const std::string& frameText);

// Converts the window's texts by the window's rules, which its frame box was made for: the baud
// text is converted first, then the frame code's first character to the data bits, its second
// character to the parity by FrameParity, with one stop bit; either conversion throws
// EConvertError "'<text>' is not a valid integer value". The command line uses ParseFrame and
// ParseBaud instead.
LineSettings ParseLineSettings(const std::string& portText, const std::string& baudText,
                               const std::string& frameText);

// The frame as the operator reads it: data bits, parity letter, stop bits ("8N1", "7E1", "8N2").
std::string FrameName(const Frame& frame);
inline std::string FrameName(const LineSettings& line) {
  return FrameName(line.frame);
}

// How long `bytes` take on the wire at the line's rate and frame (serial::WireTime), rounded up to
// the microsecond. Zero for a rate the port would refuse (0 or less).
std::chrono::microseconds WireTime(const LineSettings& line, std::size_t bytes);

// The time-outs a write of `bytes` goes out with: no read time-out beyond the usual 5000 ms, and a
// total write time-out of twice the time on the wire plus one second, all of it in the constant
// (a per-byte multiplier in whole milliseconds cannot say 1.04 ms a byte).
serial::COMMTIMEOUTS WriteTimeouts(const LineSettings& line, std::size_t bytes);

}  // namespace brannoc
