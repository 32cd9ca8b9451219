#include "platform/ports/port_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/unique_dir.h"

namespace brannoc::ports {

void PrintTo(const PortEntry& e, std::ostream* out) {
  *out << "{" << e.devicePath << " by-id '" << e.byIdPath << "' " << KindName(e.kind)
       << " product '" << e.product << "' manufacturer '" << e.manufacturer << "' " << e.vendorId
       << ":" << e.productId << " serial '" << e.serialNumber << "' driver '" << e.driver << "'"
       << (e.console ? " console" : "") << "}";
}

namespace {

namespace fs = std::filesystem;

// A sysfs and /dev/serial/by-id tree in a temporary folder, laid out as Linux lays out its own:
// device folders under sys/devices, classes and buses reached through relative links.
class FakeSysfs {
 public:
  FakeSysfs() : root_(test::MakeUniqueDir("brannoc-sysfs")) {}
  ~FakeSysfs() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;

  const fs::path& Root() const { return root_; }

  // A device folder sys/devices/<path> on bus `bus`, bound to `driver` unless that is "".
  fs::path Device(const std::string& path, const std::string& bus, const std::string& driver) {
    const fs::path dir = root_ / "sys/devices" / path;
    fs::create_directories(dir);
    Link(dir / "subsystem", root_ / "sys/bus" / bus);
    if (!driver.empty()) Link(dir / "driver", root_ / "sys/bus" / bus / "drivers" / driver);
    return dir;
  }

  // A USB device with the given attribute files (idVendor, product, ...).
  fs::path UsbDevice(const std::string& path, const std::map<std::string, std::string>& attrs) {
    const fs::path dir = Device(path, "usb", "usb");
    for (const auto& [name, value] : attrs) Attr(dir, name, value);
    return dir;
  }

  // The tty `name` of `device`, or a virtual one when `device` is empty, listed in sys/class/tty.
  fs::path Tty(const fs::path& device, const std::string& name) {
    const fs::path dir = (device.empty() ? root_ / "sys/devices/virtual" : device) / "tty" / name;
    fs::create_directories(dir);
    Attr(dir, "uevent", "MAJOR=4\nMINOR=64\nDEVNAME=" + name);
    Link(dir / "subsystem", root_ / "sys/class/tty");
    if (!device.empty()) Link(dir / "device", device);
    fs::create_directories(root_ / "sys/class/tty");
    Link(root_ / "sys/class/tty" / name, dir);
    return dir;
  }

  static void Attr(const fs::path& dir, const std::string& name, const std::string& value) {
    std::ofstream(dir / name) << value << "\n";
  }

  // /dev/serial/by-id/<name> leading to `target` as written ("../../ttyUSB0" or "/dev/ttyUSB0").
  void ById(const std::string& name, const std::string& target) {
    const fs::path folder = root_ / "dev/serial/by-id";
    fs::create_directories(folder);
    fs::create_symlink(target, folder / name);
  }

 private:
  // A relative link, as sysfs has them, so that it resolves inside the fake tree.
  static void Link(const fs::path& at, const fs::path& target) {
    if (fs::is_symlink(fs::symlink_status(at))) return;  // a device two builders share
    fs::create_symlink(target.lexically_relative(at.parent_path()), at);
  }

  fs::path root_;
};

// The serial-core attributes of a port: `type` 0 is an empty placeholder.
void SerialCore(const fs::path& tty, const char* type, const char* console) {
  FakeSysfs::Attr(tty, "type", type);
  FakeSysfs::Attr(tty, "console", console);
}

const char* const kFtdiById = "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
const char* const kArduinoById = "usb-Arduino__www.arduino.cc__0043_95635333231351F0E1C1-if00";

// An FTDI adapter: usb device, interface bound to ftdi_sio, usb-serial port, tty.
void AddFtdiAdapter(FakeSysfs& sys) {
  const std::string usb = "pci0000:00/0000:00:14.0/usb1/1-1";
  sys.UsbDevice(usb, {{"idVendor", "0403"},
                      {"idProduct", "6001"},
                      {"manufacturer", "FTDI"},
                      {"product", "FT232R USB UART"},
                      {"serial", "A50285BI"}});
  sys.Device(usb + "/1-1:1.0", "usb", "ftdi_sio");
  sys.Tty(sys.Device(usb + "/1-1:1.0/ttyUSB0", "usb-serial", "ftdi_sio"), "ttyUSB0");
  sys.ById(kFtdiById, "../../ttyUSB0");
}

// A board speaking CDC ACM whose USB device names no product.
void AddAcmBoard(FakeSysfs& sys) {
  const std::string usb = "pci0000:00/0000:00:14.0/usb1/1-2";
  sys.UsbDevice(usb, {{"idVendor", "2341"},
                      {"idProduct", "0043"},
                      {"manufacturer", "Arduino (www.arduino.cc)"},
                      {"serial", "95635333231351F0E1C1"}});
  sys.Tty(sys.Device(usb + "/1-2:1.0", "usb", "cdc_acm"), "ttyACM0");
  sys.ById(kArduinoById, "../../ttyACM0");
}

// A two-port adapter without serial number: ttyUSB2 and ttyUSB10, the second by-id link absolute.
void AddDualAdapter(FakeSysfs& sys) {
  const std::string usb = "pci0000:00/0000:00:14.0/usb1/1-3";
  sys.UsbDevice(usb, {{"idVendor", "0403"},
                      {"idProduct", "6010"},
                      {"manufacturer", "FTDI"},
                      {"product", "Dual RS232-H"}});
  sys.Device(usb + "/1-3:1.0", "usb", "ftdi_sio");
  sys.Device(usb + "/1-3:1.1", "usb", "ftdi_sio");
  sys.Tty(sys.Device(usb + "/1-3:1.0/ttyUSB2", "usb-serial", "ftdi_sio"), "ttyUSB2");
  sys.Tty(sys.Device(usb + "/1-3:1.1/ttyUSB10", "usb-serial", "ftdi_sio"), "ttyUSB10");
  sys.ById("usb-FTDI_Dual_RS232-H-if00-port0", "../../ttyUSB2");
  sys.ById("usb-FTDI_Dual_RS232-H-if01-port0", "/dev/ttyUSB10");
}

// A 16550A found through ACPI, as Linux 6.5 and later lay it out: pnp device, then serial-base
// controller and port devices, whose drivers are "ctrl" and "port".
void AddPnpUart(FakeSysfs& sys) {
  sys.Device("pnp0/00:00", "pnp", "serial");
  sys.Device("pnp0/00:00/00:00:0", "serial-base", "ctrl");
  SerialCore(sys.Tty(sys.Device("pnp0/00:00/00:00:0/00:00:0.0", "serial-base", "port"), "ttyS0"),
             "4", "Y");
}

// Placeholder ports of the 8250 driver with no UART behind them: ttyS1 laid out as before Linux
// 6.5, ttyS2 as after. Both have a driver; only their type tells.
void AddPlaceholderUarts(FakeSysfs& sys) {
  const fs::path platform = sys.Device("platform/serial8250", "platform", "serial8250");
  SerialCore(sys.Tty(platform, "ttyS1"), "0", "N");
  sys.Device("platform/serial8250/serial8250:0", "serial-base", "ctrl");
  SerialCore(
      sys.Tty(sys.Device("platform/serial8250/serial8250:0/serial8250:0.2", "serial-base", "port"),
              "ttyS2"),
      "0", "N");
}

// A port the 8250 driver found itself at a legacy address: same driver as a placeholder, real type.
void AddLegacyUart(FakeSysfs& sys) {
  const fs::path platform = sys.Device("platform/serial8250", "platform", "serial8250");
  SerialCore(sys.Tty(platform, "ttyS3"), "4", "N");
}

// Terminals without hardware: a virtual console and one without a `device` link though its name
// looks serial.
void AddVirtualTerminals(FakeSysfs& sys) {
  sys.Tty({}, "tty1");
  SerialCore(sys.Tty({}, "ttyS9"), "4", "N");
}

PortEntry Entry(std::string device, std::string byId, PortKind kind, std::string product,
                std::string manufacturer, std::string vendor, std::string productId,
                std::string serial, std::string driver, bool console = false) {
  return {std::move(device),
          std::move(byId),
          kind,
          std::move(product),
          std::move(manufacturer),
          std::move(vendor),
          std::move(productId),
          std::move(serial),
          std::move(driver),
          console};
}

const PortEntry kFtdi =
    Entry("/dev/ttyUSB0", std::string("/dev/serial/by-id/") + kFtdiById, PortKind::Usb,
          "FT232R USB UART", "FTDI", "0403", "6001", "A50285BI", "ftdi_sio");
const PortEntry kAcm =
    Entry("/dev/ttyACM0", std::string("/dev/serial/by-id/") + kArduinoById, PortKind::Acm, "",
          "Arduino (www.arduino.cc)", "2341", "0043", "95635333231351F0E1C1", "cdc_acm");
const PortEntry kDual2 =
    Entry("/dev/ttyUSB2", "/dev/serial/by-id/usb-FTDI_Dual_RS232-H-if00-port0", PortKind::Usb,
          "Dual RS232-H", "FTDI", "0403", "6010", "", "ftdi_sio");
const PortEntry kDual10 =
    Entry("/dev/ttyUSB10", "/dev/serial/by-id/usb-FTDI_Dual_RS232-H-if01-port0", PortKind::Usb,
          "Dual RS232-H", "FTDI", "0403", "6010", "", "ftdi_sio");
const PortEntry kPnpUart =
    Entry("/dev/ttyS0", "", PortKind::Uart, "", "", "", "", "", "serial", true);
const PortEntry kLegacyUart =
    Entry("/dev/ttyS3", "", PortKind::Uart, "", "", "", "", "", "serial8250");

struct TreeCase {
  const char* name;
  std::function<void(FakeSysfs&)> build;
  std::vector<PortEntry> expected;
};

class SysfsTreeTest : public testing::TestWithParam<TreeCase> {};

TEST_P(SysfsTreeTest, ListsWhatIsThere) {
  FakeSysfs sys;
  GetParam().build(sys);
  EXPECT_EQ(ListPortsFromSysfs(sys.Root()), GetParam().expected) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, SysfsTreeTest,
    testing::Values(TreeCase{"USB adapter", AddFtdiAdapter, {kFtdi}},
                    TreeCase{"ACM board", AddAcmBoard, {kAcm}},
                    TreeCase{"two-port adapter, numeric order", AddDualAdapter, {kDual2, kDual10}},
                    TreeCase{"UART behind serial-base", AddPnpUart, {kPnpUart}},
                    TreeCase{"8250 placeholders, old and new layout", AddPlaceholderUarts, {}},
                    TreeCase{"legacy UART of the 8250 driver", AddLegacyUart, {kLegacyUart}},
                    TreeCase{"terminals without hardware", AddVirtualTerminals, {}},
                    TreeCase{"USB adapter with no by-id link",
                             [](FakeSysfs& sys) {
                               AddFtdiAdapter(sys);
                               std::filesystem::remove_all(sys.Root() / "dev");
                             },
                             {[] {
                               PortEntry entry = kFtdi;
                               entry.byIdPath.clear();
                               return entry;
                             }()}},
                    TreeCase{"everything at once",
                             [](FakeSysfs& sys) {
                               AddFtdiAdapter(sys);
                               AddAcmBoard(sys);
                               AddDualAdapter(sys);
                               AddPnpUart(sys);
                               AddPlaceholderUarts(sys);
                               AddLegacyUart(sys);
                               AddVirtualTerminals(sys);
                             },
                             {kAcm, kPnpUart, kLegacyUart, kFtdi, kDual2, kDual10}}));

TEST(SysfsTree, AFolderWithoutSysfsListsNothing) {
  FakeSysfs sys;
  EXPECT_TRUE(ListPortsFromSysfs(sys.Root()).empty());
  EXPECT_TRUE(ListPortsFromSysfs(sys.Root() / "missing").empty());
}

// ---- This machine, against udevadm ----

// What a command printed on standard output; nullopt when it could not run or failed.
std::optional<std::string> RunCommand(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string output;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  return ::pclose(pipe) == 0 ? std::optional<std::string>(output) : std::nullopt;
}

// One device of `udevadm info --attribute-walk`, keys as in a rule without the parent's "S":
// KERNEL, SUBSYSTEM, DRIVER, ATTR{name}.
using WalkStep = std::map<std::string, std::string>;

std::string Value(const WalkStep& step, const std::string& key) {
  const auto found = step.find(key);
  return found == step.end() ? std::string() : found->second;
}

std::vector<WalkStep> AttributeWalk(const std::string& sysPath) {
  std::vector<WalkStep> walk;
  static const std::regex line(R"re(^\s+(KERNEL|SUBSYSTEM|DRIVER|ATTR)S?(\{[^}]*\})?=="(.*)"$)re");
  std::istringstream text(
      RunCommand("udevadm info --attribute-walk --path=" + sysPath).value_or(""));
  for (std::string row; std::getline(text, row);) {
    if (row.find("looking at") != std::string::npos) walk.emplace_back();
    std::smatch match;
    if (!walk.empty() && std::regex_match(row, match, line))
      walk.back()[match[1].str() + match[2].str()] = match[3].str();
  }
  return walk;
}

// The first value of `key` from the tty upwards; "" when no device has it.
std::string FirstUp(const std::vector<WalkStep>& walk, const std::string& key) {
  for (const WalkStep& step : walk)
    if (step.contains(key)) return Value(step, key);
  return {};
}

WalkStep Properties(const std::string& sysPath) {
  WalkStep properties;
  std::istringstream text(
      RunCommand("udevadm info --query=property --path=" + sysPath).value_or(""));
  for (std::string row; std::getline(text, row);)
    if (const auto equals = row.find('='); equals != std::string::npos)
      properties[row.substr(0, equals)] = row.substr(equals + 1);
  return properties;
}

// The entry udevadm's account of tty `name` calls for; nullopt when it shows no hardware behind
// it: no parent device, or neither a USB device nor a serial-core type other than 0.
std::optional<PortEntry> ExpectedFromUdevadm(const std::string& name) {
  const std::string sysPath = "/sys/class/tty/" + name;
  const std::vector<WalkStep> walk = AttributeWalk(sysPath);
  const WalkStep properties = Properties(sysPath);
  EXPECT_FALSE(walk.empty());
  EXPECT_TRUE(properties.contains("DEVNAME"));
  if (walk.size() < 2) return std::nullopt;
  const bool usb = !FirstUp(walk, "ATTR{idVendor}").empty();
  const std::string type = Value(walk.front(), "ATTR{type}");
  if (!usb && (type.empty() || type == "0")) return std::nullopt;

  PortEntry expected;
  expected.devicePath = Value(properties, "DEVNAME");
  expected.kind = !usb                         ? PortKind::Uart
                  : name.starts_with("ttyACM") ? PortKind::Acm
                                               : PortKind::Usb;
  if (usb) {
    expected.vendorId = FirstUp(walk, "ATTR{idVendor}");
    expected.productId = FirstUp(walk, "ATTR{idProduct}");
    expected.serialNumber = FirstUp(walk, "ATTR{serial}");
    expected.product = FirstUp(walk, "ATTR{product}");
    expected.manufacturer = FirstUp(walk, "ATTR{manufacturer}");
  }
  expected.console = Value(walk.front(), "ATTR{console}") == "Y";
  for (const WalkStep& step : walk) {
    if (!Value(step, "DRIVER").empty() && Value(step, "SUBSYSTEM") != "serial-base") {
      expected.driver = Value(step, "DRIVER");
      break;
    }
  }
  std::istringstream links(Value(properties, "DEVLINKS"));
  std::vector<std::string> sorted;
  for (std::string link; links >> link;) sorted.push_back(link);
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& link : sorted) {
    if (link.starts_with("/dev/serial/by-id/")) {
      expected.byIdPath = link;
      break;
    }
  }
  return expected;
}

// Every ttyS, ttyUSB and ttyACM device of this machine is listed exactly when udevadm shows
// hardware behind it, with the IDs, names, driver and by-id link udevadm shows.
TEST(PortListOnThisMachine, AgreesWithUdevadm) {
  if (!RunCommand("udevadm --version")) GTEST_SKIP() << "no udevadm on this machine";
  std::vector<std::string> names;
  static const std::regex serialName("tty(S|USB|ACM)[0-9]+");
  std::error_code error;
  for (const auto& tty : fs::directory_iterator("/sys/class/tty", error))
    if (std::regex_match(tty.path().filename().string(), serialName))
      names.push_back(tty.path().filename().string());
  if (names.empty()) GTEST_SKIP() << "no ttyS, ttyUSB or ttyACM device on this machine";

  const std::vector<PortEntry> entries = ListPorts();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::optional<PortEntry> expected = ExpectedFromUdevadm(name);
    const auto listed = std::find_if(entries.begin(), entries.end(), [&name](const PortEntry& e) {
      return e.devicePath.ends_with("/" + name);
    });
    if (!expected) {
      EXPECT_EQ(listed, entries.end()) << "listed without hardware behind it";
      continue;
    }
    ASSERT_NE(listed, entries.end()) << "not listed, though udevadm shows hardware";
    // Names from udev's hardware database stand in where the device gives none.
    if (expected->product.empty()) expected->product = listed->product;
    if (expected->manufacturer.empty()) expected->manufacturer = listed->manufacturer;
    EXPECT_EQ(*listed, *expected);
  }
}

// Reading sysfs directly finds the same devices as udev, with the same facts; udev may add names
// from its hardware database where a device gives none.
TEST(PortListOnThisMachine, SysfsReaderAgreesWithUdev) {
  const std::vector<PortEntry> fromUdev = ListPorts();
  std::vector<PortEntry> fromSysfs = ListPortsFromSysfs("/");
  ASSERT_EQ(fromSysfs.size(), fromUdev.size());
  for (std::size_t i = 0; i < fromUdev.size(); ++i) {
    if (fromSysfs[i].product.empty()) fromSysfs[i].product = fromUdev[i].product;
    if (fromSysfs[i].manufacturer.empty()) fromSysfs[i].manufacturer = fromUdev[i].manufacturer;
    EXPECT_EQ(fromSysfs[i], fromUdev[i]);
  }
}

}  // namespace
}  // namespace brannoc::ports
