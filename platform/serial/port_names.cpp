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

const char* ProcessEnvironment(const char* name) {
  return std::getenv(name);
}

std::optional<std::string> PortDevicePath(std::string_view portName,
                                          const EnvironmentLookup& lookup) {
  if (portName.size() != kPortPrefix.size() + 1 || !portName.starts_with(kPortPrefix))
    return std::nullopt;
  const char port = portName.back();
  if (port == '\0') return std::nullopt;

  const std::string variable = std::string(kVariablePrefix) + port;
  if (const char* mapped = lookup(variable.c_str())) return std::string(mapped);
  if (IsDigitOneToNine(port)) return "/dev/ttyS" + std::to_string(port - '1');
  return std::nullopt;
}

}  // namespace brannoc::serial
