/*
 * Turns a port name into a Linux device path from its spelling and, for COM names, from the lookup
 * it is handed; no device is opened or checked here.
 */
#include "platform/serial/port_names.h"

#include <cstdlib>

namespace brannoc::serial {
namespace {

constexpr std::string_view kPortPrefix = "COM";
constexpr std::string_view kVariablePrefix = "BRANNOC_COM";

bool IsDigitOneToNine(char c) {
  return c >= '1' && c <= '9';
}

}  // namespace

bool IsDevicePath(std::string_view portText) {
  return portText.starts_with('/');
}

// Linux names its serial devices by path, never by a COM number.
std::optional<std::string> NumberedComDevice(std::string_view) {
  return std::nullopt;
}

PortMapping MapPortName(std::string_view portName, const EnvironmentLookup& lookup) {
  if (IsDevicePath(portName)) return {std::string(portName), {}, false};
  if (portName.size() != kPortPrefix.size() + 1 || !portName.starts_with(kPortPrefix)) return {};
  const char port = portName.back();
  // A NUL would end the C string early, so the lookup would be asked for plain "BRANNOC_COM"
  // instead of a one-character variable.
  if (port == '\0') return {};

  PortMapping mapping;
  mapping.variable = std::string(kVariablePrefix) + port;
  if (const char* mapped = lookup(mapping.variable.c_str())) {
    mapping.device = mapped;
    mapping.fromVariable = true;
  } else if (IsDigitOneToNine(port)) {
    mapping.device = "/dev/ttyS" + std::to_string(port - '1');
  }
  // For "COMA" or "COM0" without a variable, device stays nullopt while variable is still filled
  // in.
  return mapping;
}

std::optional<std::string> PortDevicePath(std::string_view portName,
                                          const EnvironmentLookup& lookup) {
  return MapPortName(portName, lookup).device;
}

}  // namespace brannoc::serial
