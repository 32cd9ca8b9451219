// Where a port name points on a system whose serial devices are not called COM1, COM2, ...
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brannoc::serial {

// Gives the value of an environment variable, or nullptr when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The process environment.
const char* ProcessEnvironment(const char* name);

// The device behind a port name. "COM" followed by exactly one character c names the device in the
// environment variable BRANNOC_COM<c> when that is set (even to an empty value, which then names
// no device); without it, "COM1" to "COM9" name /dev/ttyS0 to /dev/ttyS8. Every other name ("COM"
// alone, "COM12", "LPT1", "com1") names nothing: nullopt.
std::optional<std::string> PortDevicePath(std::string_view portName,
                                          const EnvironmentLookup& lookup = ProcessEnvironment);

}  // namespace brannoc::serial
