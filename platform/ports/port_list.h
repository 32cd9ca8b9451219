// The serial devices present on this machine, for showing the operator which ports exist. On
// Linux listing reads udev and sysfs, on Windows the system's device list (SetupAPI) and the
// devices' registry keys: it never opens a device, since opening one can reset the board behind
// it (an Arduino restarts when DTR rises).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brannoc::ports {

// What is behind a serial device.
enum class PortKind {
  Usb,   // a USB-to-serial adapter with a driver of its maker: /dev/ttyUSB*; FTDI's, Prolific's
         // or Silicon Labs' driver on Windows
  Acm,   // a USB device speaking the communications class (CDC ACM): /dev/ttyACM*; Windows' own
         // usbser driver
  Uart,  // a port of the machine itself with a UART behind it: /dev/ttyS*, /dev/ttyAMA*, ...;
         // on Windows also any other port that is not on USB (a PCI card, a virtual port)
};

// "usb", "acm" or "uart".
std::string_view KindName(PortKind kind);

// One serial device and what the system tells about it. A text field is empty when the system
// does not know it (a UART has no USB fields; a cheap adapter may have no serial number) or does
// not have it (by-id names and consoles are Linux's, COM names and friendly names Windows').
struct PortEntry {
  // The name that opens the device, as a port text beginning with the system's device prefix:
  // the device node "/dev/ttyUSB0", or on Windows "\\.\COM13".
  std::string devicePath;
  std::string byIdPath;  // its stable name, "/dev/serial/by-id/usb-FTDI_..._A50285BI-if00-port0"
  PortKind kind = PortKind::Uart;
  std::string product;       // "FT232R USB UART"; on Windows the device's description
  std::string manufacturer;  // "FTDI"
  std::string vendorId;      // USB vendor ID as four lower-case hex digits, "0403"
  std::string productId;     // USB product ID as four lower-case hex digits, "6001"
  std::string serialNumber;  // the USB serial number string, "A50285BI"
  // The driver of the hardware: the kernel's "ftdi_sio", "cdc_acm", "serial", or the Windows
  // service "FTDIBUS", "usbser", "Serial"
  std::string driver;
  bool console = false;      // the kernel writes its console to this port: better left alone
  std::string comName = {};  // Windows: the COM name the system gave the port, "COM13"
  // Windows: what Device Manager calls the port, "USB Serial Port (COM13)"
  std::string friendlyName = {};

  bool operator==(const PortEntry&) const = default;
};

// Orders `entries` by device path with numbers in numeric order (ttyUSB2 before ttyUSB10, COM2
// before COM10).
std::vector<PortEntry> SortedByDevicePath(std::vector<PortEntry> entries);

// The serial devices present, ordered as SortedByDevicePath orders them.
//
// On Windows: every device of the Ports class or with the COM port interface that has a COM name
// (PortName in its device key; LPT ports have none), once each, from SetupAPI's list of present
// devices. Names come from the device's registry properties, the USB IDs from its hardware ID and
// the serial number from its instance ID (see windows_device.h).
//
// On Linux, included: every tty with a USB device above it in the device tree (ttyUSB,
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

// Linux only: the same list read from the files under `root`: root/sys/class/tty, the device
// folders under root/sys/devices the links there lead to, and root/dev/serial/by-id (relative
// links, as udev makes them). With "/" these are the machine's own; a test passes a folder it has
// filled with a fake tree. Device paths and by-id paths are given as on the machine
// ("/dev/ttyUSB0"), without `root`. A root without these folders gives an empty list.
std::vector<PortEntry> ListPortsFromSysfs(const std::filesystem::path& root);

}  // namespace brannoc::ports
