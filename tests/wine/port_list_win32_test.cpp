// The Windows device list: how a device's registry texts become an entry (a table of the IDs real
// adapters carry), and the list itself from the system, which under Wine holds only the ports
// Wine itself registers, if any. No port is opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/ports/port_list.h"
#include "platform/ports/windows_device.h"

namespace brannoc::ports {
namespace {

TEST(UsbIdsOfTest, ReadsVendorAndProductWhereEachStartsAPart) {
  struct Case {
    const char* id;
    UsbIds ids;
  };
  const Case cases[] = {
      {"USB\\VID_0403&PID_6001&REV_0600", {"0403", "6001"}},
      {"USB\\VID_2341&PID_0043&MI_00", {"2341", "0043"}},
      {"usb\\vid_10C4&pid_EA60", {"10c4", "ea60"}},              // any case, lower-case out
      {"FTDIBUS\\COMPORT&VID_0403&PID_6001", {"0403", "6001"}},  // FTDI's own bus
      {"FTDIBUS\\VID_0403+PID_6015+DK0HFP4TA\\0000", {"0403", "6015"}},
      {"USB\\VID_067B&PID_2303", {"067b", "2303"}},  // the IDs at the very end
      {"ACPI\\PNP0501", {}},
      {"", {}},
      {"USB\\VID_0403", {}},            // a vendor alone
      {"USB\\VID_403&PID_6001", {}},    // three digits
      {"USB\\VID_04031&PID_6001", {}},  // five digits
      {"USB\\VID_04G3&PID_6001", {}},   // not hex
      {"USB\\XVID_0403&PID_6001", {}},  // not at the start of a part
      {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_VID&0001005D_PID&223B", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(UsbIdsOf(c.id), c.ids) << c.id;
}

TEST(UsbSerialNumberOfTest, TakesTheLastPartOfAUsbInstanceUnlessWindowsMadeItUp) {
  struct Case {
    const char* instanceId;
    const char* serial;
  };
  const Case cases[] = {
      {"USB\\VID_2341&PID_0043\\85736323838351F0E1C1", "85736323838351F0E1C1"},
      {"USB\\VID_1A86&PID_7523\\5&2A7E5B2B&0&1", ""},  // no serial number: Windows' own ID
      {"USB\\VID_2341&PID_8036&MI_00\\6&1D2D3B6&0&0000", ""},
      {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", ""},  // not the USB bus
      {"ACPI\\PNP0501\\1", ""},
      {"USB\\VID_2341&PID_0043", ""},  // no third part
      {"USB\\VID_2341&PID_0043\\", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(UsbSerialNumberOf(c.instanceId), c.serial) << c.instanceId;
}

TEST(DescribeWindowsDeviceTest, GivesTheDevicePathKindAndNamesOfEachKindOfPort) {
  struct Case {
    WindowsDevice device;
    PortEntry entry;
  };
  const Case cases[] = {
      {{"COM13", "USB Serial Port (COM13)", "USB Serial Port", "FTDI",
        "FTDIBUS\\COMPORT&VID_0403&PID_6001", "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000",
        "FTDIBUS"},
       {"\\\\.\\COM13", "", PortKind::Usb, "USB Serial Port", "FTDI", "0403", "6001", "", "FTDIBUS",
        false, "COM13", "USB Serial Port (COM13)"}},
      {{"COM4", "Arduino Uno (COM4)", "Arduino Uno", "Arduino LLC",
        "USB\\VID_2341&PID_0043&REV_0001", "USB\\VID_2341&PID_0043\\85736323838351F0E1C1",
        "usbser"},
       {"\\\\.\\COM4", "", PortKind::Acm, "Arduino Uno", "Arduino LLC", "2341", "0043",
        "85736323838351F0E1C1", "usbser", false, "COM4", "Arduino Uno (COM4)"}},
      // The IDs from the instance ID when the hardware ID has none.
      {{"COM7", "", "Prolific USB-to-Serial Comm Port", "Prolific", "PROLIFIC\\PL2303",
        "USB\\VID_067B&PID_2303\\5&1A2B3C&0&2", "Ser2pl"},
       {"\\\\.\\COM7", "", PortKind::Usb, "Prolific USB-to-Serial Comm Port", "Prolific", "067b",
        "2303", "", "Ser2pl", false, "COM7", ""}},
      {{"COM1", "Communications Port (COM1)", "Communications Port", "(Standard port types)",
        "ACPI\\PNP0501", "ACPI\\PNP0501\\0", "Serial"},
       {"\\\\.\\COM1", "", PortKind::Uart, "Communications Port", "(Standard port types)", "", "",
        "", "Serial", false, "COM1", "Communications Port (COM1)"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DescribeWindowsDevice(c.device), c.entry) << c.device.comName;
}

TEST(ListPortsTest, GivesEachPresentComPortOnceInNumericOrder) {
  const std::vector<PortEntry> ports = ListPorts();
  std::vector<std::string> paths;
  for (const PortEntry& port : ports) {
    EXPECT_TRUE(port.comName.starts_with("COM")) << port.comName;
    EXPECT_EQ(port.devicePath, "\\\\.\\" + port.comName);
    paths.push_back(port.devicePath);
  }
  EXPECT_EQ(SortedByDevicePath(ports), ports);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(std::unique(paths.begin(), paths.end()), paths.end());
}

TEST(SortedByDevicePathTest, PutsComTwoBeforeComTen) {
  std::vector<PortEntry> ports(3);
  ports[0].devicePath = "\\\\.\\COM10";
  ports[1].devicePath = "\\\\.\\COM2";
  ports[2].devicePath = "\\\\.\\COM1";
  std::vector<std::string> order;
  for (const PortEntry& port : SortedByDevicePath(ports)) order.push_back(port.devicePath);
  EXPECT_EQ(order, (std::vector<std::string>{"\\\\.\\COM1", "\\\\.\\COM2", "\\\\.\\COM10"}));
}

}  // namespace
}  // namespace brannoc::ports
