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

// How a port name reaches a device, in the terms the operator can change.
struct PortMapping {
  // The device, or nullopt when the name names none.
  std::optional<std::string> device;
  // For "COM" and one character c: the variable BRANNOC_COM<c>, which maps it; empty otherwise.
  std::string variable;
  // Whether the device came from that variable (rather than from the /dev/ttyS fallback).
  bool fromVariable = false;

  bool operator==(const PortMapping&) const = default;
};

// The device behind a port name on Linux. A name that begins with "/" (IsDevicePath) is the
// device's own path. "COM"
// followed by exactly one character c names the device in the environment variable BRANNOC_COM<c>
// when that is set (even to an empty value, which then names no device); without it, "COM1" to
// "COM9" name /dev/ttyS0 to /dev/ttyS8. Every other name ("COM" alone, "COM12", "LPT1", "com1")
// names nothing.
PortMapping MapPortName(std::string_view portName,
                        const EnvironmentLookup& lookup = ProcessEnvironment);

// How a port name reaches a device on the system the program runs on: MapPortName on Linux; on
// Windows the name is the device.
PortMapping ResolvePortName(std::string_view portName);

// The prefix of Windows' device namespace: "\\.\COM13" is the device COM13 itself.
inline constexpr std::string_view kWindowsDevicePrefix = "\\\\.\\";

// Whether a port text is the device itself on the system the program runs on: a text beginning
// with "/" ("/dev/ttyUSB0"), and on Windows also one beginning with kWindowsDevicePrefix.
bool IsDevicePath(std::string_view portText);

// The device of a COM name with a number of more than one digit ("COM13", any case) on a system
// whose serial ports are COM numbers: "\\.\COM13" on Windows, where CreateFile reaches COM1 to COM9
// by their bare names only. nullopt on Linux, and for any other text.
std::optional<std::string> NumberedComDevice(std::string_view name);

// MapPortName's device alone.
std::optional<std::string> PortDevicePath(std::string_view portName,
                                          const EnvironmentLookup& lookup = ProcessEnvironment);

}  // namespace brannoc::serial
