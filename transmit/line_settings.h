// The line settings of a tick in one value, between the operator's texts and the port's DCB.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/serial/serial_api.h"

namespace brannoc {

// The texts a line starts from where the operator gives none: the window's first choices.
inline constexpr const char* kDefaultBaudText = "9600";
inline constexpr const char* kDefaultFrameText = "8N1";

// Port, rate and frame as a tick applies them. Always one stop bit.
struct LineSettings {
  std::string portName;  // "COM" and one character, or a device path ("/dev/ttyUSB0", "\\.\COM13")
  std::int32_t baudRate = 0;
  std::int32_t dataBits = 8;
  serial::BYTE parity = serial::NOPARITY;

  bool operator==(const LineSettings&) const = default;
};

// The port name of a port text: a device path (serial::IsDevicePath: beginning with "/", on
// Windows also with "\\.\") names itself; any other is "COM" and the text's first character
// (just "COM" when it is empty).
std::string PortName(const std::string& portText);

// The parity of a frame code: its second character exactly "O" is odd, "E" even, else none.
serial::BYTE FrameParity(const std::string& frameText);

// Converts the window's texts. The baud text is converted first, then the frame code's first
// character to the data bits; either throws EConvertError "'<text>' is not a valid integer value".
LineSettings ParseLineSettings(const std::string& portText, const std::string& baudText,
                               const std::string& frameText);

// The frame as the operator reads it: data bits, parity letter, stop bits ("8N1", "7E1").
std::string FrameName(const LineSettings& line);

// How long `bytes` take on the wire at the baud rate, each taking serial::WireBits of its frame
// (one stop bit). Zero for a rate the port would refuse (0 or less).
std::chrono::microseconds WireTime(const LineSettings& line, std::size_t bytes);

// The time-outs a write of `bytes` goes out with: no read time-out beyond the usual 5000 ms, and a
// total write time-out of twice the time on the wire plus one second, all of it in the constant
// (a per-byte multiplier in whole milliseconds cannot say 1.04 ms a byte).
serial::COMMTIMEOUTS WriteTimeouts(const LineSettings& line, std::size_t bytes);

}  // namespace brannoc
