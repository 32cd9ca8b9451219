// The serial devices present on this Linux machine, for showing the operator which ports exist.
// Listing reads udev and sysfs only: it never opens a device, since opening one can reset the
// board behind it (an Arduino restarts when DTR rises).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brannoc::ports {

// What is behind a serial device node.
enum class PortKind {
  Usb,   // a USB-to-serial adapter driven by a usb-serial driver: /dev/ttyUSB*
  Acm,   // a USB device speaking the communications class (CDC ACM): /dev/ttyACM*
  Uart,  // a port of the machine itself with a UART behind it: /dev/ttyS*, /dev/ttyAMA*, ...
};

// "usb", "acm" or "uart".
std::string_view KindName(PortKind kind);

// One serial device and what udev or sysfs tell about it. A text field is empty when the system
// does not know it (a UART has no USB fields; a cheap adapter may have no serial number).
struct PortEntry {
  std::string devicePath;  // the device node, "/dev/ttyUSB0"
  std::string byIdPath;    // its stable name, "/dev/serial/by-id/usb-FTDI_..._A50285BI-if00-port0"
  PortKind kind = PortKind::Uart;
  std::string product;       // "FT232R USB UART"
  std::string manufacturer;  // "FTDI"
  std::string vendorId;      // USB vendor ID as four lower-case hex digits, "0403"
  std::string productId;     // USB product ID as four lower-case hex digits, "6001"
  std::string serialNumber;  // the USB serial number string, "A50285BI"
  std::string driver;        // the kernel driver of the hardware: "ftdi_sio", "cdc_acm", "serial"
  bool console = false;      // the kernel writes its console to this port: better left alone

  bool operator==(const PortEntry&) const = default;
};

// The serial devices present, ordered by device path with numbers in numeric order (ttyUSB2
// before ttyUSB10). Included: every tty with a USB device above it in the device tree (ttyUSB,
// ttyACM, and the few drivers that name theirs otherwise), and every serial-core port (ttyS,
// ttyAMA, ...) that has a UART behind it. A serial-core port has one when its `type` attribute is
// not 0: the 8250 driver registers placeholder ports ttyS0 to ttyS3 (or more) whether or not a
// UART answers at their addresses and leaves the type of an empty one at 0 ("unknown"). The type
// is the test, not the driver: since Linux 6.5 every serial-core port hangs off a "port" device of
// the serial-base bus, so a placeholder has a driver as well. Terminals without a device (virtual
// consoles, ptys) and other ttys with neither USB nor a serial-core type are left out.
//
// Reads the udev device list (libudev, subsystem "tty"), which adds names from the hardware
// database where a USB device gives none and the /dev/serial/by-id links from udev's records. When
// udev cannot be started it reads sysfs as ListPortsFromSysfs("/") does.
std::vector<PortEntry> ListPorts();

// The same list read from the files under `root`: root/sys/class/tty, the device folders under
// root/sys/devices the links there lead to, and root/dev/serial/by-id (relative links, as udev
// makes them). With "/" these are the machine's own; a test passes a folder it has filled with a
// fake tree. Device paths and by-id paths are given as on the machine ("/dev/ttyUSB0"), without
// `root`. A root without these folders gives an empty list.
std::vector<PortEntry> ListPortsFromSysfs(const std::filesystem::path& root);

}  // namespace brannoc::ports
