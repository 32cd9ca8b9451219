// Port names on Windows: which device a --port text (or a rig's port) ends up opening. COM names
// past COM9 are reached through the device namespace; the window's rule for other texts stays.
#include <gtest/gtest.h>

#include "cli/options/option_conversions.h"
#include "platform/serial/port_names.h"
#include "transmit/line_settings.h"

namespace brannoc {
namespace {

TEST(PortNamesOnWindowsTest, GivesTheNameTheTickOpensForEachPortText) {
  struct Case {
    const char* typed;
    const char* opened;  // nullptr: refused before anything is opened
  };
  const Case cases[] = {
      {"COM13", "\\\\.\\COM13"},
      {"com13", "\\\\.\\COM13"},
      {"COM256", "\\\\.\\COM256"},
      {"\\\\.\\COM13", "\\\\.\\COM13"},  // the device itself
      {"\\\\.\\COM3", "\\\\.\\COM3"},
      {"COM1", "COM1"},
      {"3", "COM3"},
      {"COMX", "COMX"},
      {"12", "COM1"},                // the window's rule: the first character
      {"/dev/ttyS0", "/dev/ttyS0"},  // no device path on Windows
      {"\\\\?\\COM13", "COM\\"},     // only \\.\ begins a device
      {"COM01", nullptr},
      {"COM1X", nullptr},
      {"COM13 ", nullptr},
  };
  for (const Case& c : cases) {
    if (c.opened) {
      EXPECT_EQ(PortName(cli::WindowPortText(c.typed)), c.opened) << c.typed;
    } else {
      EXPECT_THROW(cli::WindowPortText(c.typed), cli::UsageError) << c.typed;
    }
  }
}

}  // namespace
}  // namespace brannoc
