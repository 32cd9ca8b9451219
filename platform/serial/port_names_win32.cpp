// Port names on Windows: a port name is the device's own name.
#include <algorithm>
#include <cctype>

#include "platform/serial/port_names.h"

namespace brannoc::serial {
namespace {

constexpr std::string_view kComPrefix = "COM";

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// "/" too, as on Linux: such a text has always named itself on Windows as well.
bool IsDevicePath(std::string_view portText) {
  return portText.starts_with(kWindowsDevicePrefix) || portText.starts_with('/');
}

// The bare names COM1 to COM9 are kept in the DOS device namespace for old programs; every COM
// port, those past COM9 too, is reached through the device namespace \\.\ instead.
std::optional<std::string> NumberedComDevice(std::string_view name) {
  if (name.size() < kComPrefix.size() + 2) return std::nullopt;
  const std::string_view prefix = name.substr(0, kComPrefix.size());
  const std::string_view number = name.substr(kComPrefix.size());
  const bool isCom =
      std::equal(prefix.begin(), prefix.end(), kComPrefix.begin(),
                 [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
  if (!isCom || !std::all_of(number.begin(), number.end(), IsDigit) || number.front() == '0')
    return std::nullopt;
  return std::string(kWindowsDevicePrefix) + std::string(kComPrefix) + std::string(number);
}

PortMapping ResolvePortName(std::string_view portName) {
  return {std::string(portName), {}, false};
}

}  // namespace brannoc::serial
