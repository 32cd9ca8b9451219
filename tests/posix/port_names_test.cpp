/*
 * Checks how a port name becomes a device path, with a map standing in for the process environment
 * so that no real variable can sway the result. Each table row gives a name, the variables set and
 * the path expected; the test body wraps the map in a lookup function, passes both to
 * PortDevicePath and compares the optionals.
 */
#include "platform/serial/port_names.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace brannoc::serial {
namespace {

using Environment = std::map<std::string, std::string>;

struct NameCase {
  const char* portName;
  Environment environment;
  // nullopt expects that the name resolves to no path at all, as for COM0.
  std::optional<std::string> device;
};

// Only the resolution is tested here; nothing is opened, least of all a /dev/ttyS fallback.
class PortDevicePathTest : public testing::TestWithParam<NameCase> {};

TEST_P(PortDevicePathTest, ResolvesTheName) {
  const NameCase& c = GetParam();
  // Answers as getenv does: null for an unset name, otherwise a pointer into the map's own string,
  // which outlives the call.
  const auto lookup = [&c](const char* name) -> const char* {
    const auto found = c.environment.find(name);
    return found == c.environment.end() ? nullptr : found->second.c_str();
  };
  EXPECT_EQ(PortDevicePath(c.portName, lookup), c.device) << "port name '" << c.portName << "'";
}

// The fallback number is one less than the port's: COM9 gives /dev/ttyS8. COMX has no number, so
// it needs a mapping.
INSTANTIATE_TEST_SUITE_P(
    Names, PortDevicePathTest,
    testing::Values(NameCase{"COM1", {}, "/dev/ttyS0"}, NameCase{"COM9", {}, "/dev/ttyS8"},
                    NameCase{"COM1", {{"BRANNOC_COM1", "/dev/ttyUSB0"}}, "/dev/ttyUSB0"},
                    NameCase{"COM1", {{"BRANNOC_COM1", ""}}, ""},  // set but empty: names no device
                    NameCase{"COM2", {{"BRANNOC_COM1", "/dev/pts/3"}}, "/dev/ttyS1"},
                    NameCase{"COMX", {{"BRANNOC_COMX", "/dev/pts/4"}}, "/dev/pts/4"},
                    NameCase{"COMX", {}, std::nullopt}, NameCase{"COM0", {}, std::nullopt},
                    NameCase{"COM", {{"BRANNOC_COM", "/dev/pts/5"}}, std::nullopt},
                    NameCase{"COM12", {{"BRANNOC_COM1", "/dev/pts/6"}}, std::nullopt},
                    NameCase{"LPT1", {}, std::nullopt}, NameCase{"com1", {}, std::nullopt},
                    NameCase{"", {}, std::nullopt},
                    // A device path names itself, whatever is mapped.
                    NameCase{"/dev/ttyUSB0", {{"BRANNOC_COM/", "/dev/pts/7"}}, "/dev/ttyUSB0"},
                    NameCase{"/dev/serial/by-id/usb-x", {}, "/dev/serial/by-id/usb-x"}));

}  // namespace
}  // namespace brannoc::serial
