#include "transmit/line_settings.h"

#include <algorithm>
#include <limits>

#include "platform/serial/port_names.h"
#include "platform/serial/wire_frame.h"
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
  if (!portText.empty()) name += portText.front();
  return name;
}

serial::BYTE FrameParity(const std::string& frameText) {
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
  line.dataBits = StrToInt(frameText.substr(0, 1));
  line.parity = FrameParity(frameText);
  return line;
}

std::string FrameName(const LineSettings& line) {
  const char parity =
      line.parity <= serial::SPACEPARITY ? serial::kParityLetters[line.parity] : '?';
  return std::to_string(line.dataBits) + parity + "1";
}

microseconds WireTime(const LineSettings& line, std::size_t bytes) {
  if (line.baudRate <= 0) return microseconds{0};
  const std::int64_t bitsPerByte =
      serial::WireBits({std::clamp(line.dataBits, 0, 64), line.parity != serial::NOPARITY, 1});
  const std::int64_t bits = bitsPerByte * static_cast<std::int64_t>(bytes);
  return microseconds{(bits * 1'000'000 + line.baudRate - 1) / line.baudRate};
}

serial::COMMTIMEOUTS WriteTimeouts(const LineSettings& line, std::size_t bytes) {
  const auto bound = ceil<milliseconds>(2 * WireTime(line, bytes)) + kWriteGrace;
  serial::COMMTIMEOUTS timeouts{};
  timeouts.ReadTotalTimeoutConstant = kReadTotalTimeoutMs;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = static_cast<serial::DWORD>(
      std::min<std::int64_t>(bound.count(), std::numeric_limits<serial::DWORD>::max()));
  return timeouts;
}

}  // namespace brannoc
