// How a Windows serial device's registry texts become a PortEntry: kept apart from the SetupAPI
// calls that read them so that the reading of each text can be tested on its own.
#pragma once

#include <string>
#include <string_view>

#include "platform/ports/port_list.h"

namespace brannoc::ports {

// A device's texts as SetupAPI and its device key give them (UTF-8); empty when it has none.
struct WindowsDevice {
  std::string comName;       // PortName in the device key: "COM13"
  std::string friendlyName;  // SPDRP_FRIENDLYNAME: "USB Serial Port (COM13)"
  std::string description;   // SPDRP_DEVICEDESC: "USB Serial Port"
  std::string manufacturer;  // SPDRP_MFG: "FTDI"
  std::string hardwareId;    // the first of SPDRP_HARDWAREID: "FTDIBUS\COMPORT&VID_0403&PID_6001"
  std::string instanceId;    // the device instance ID: "USB\VID_2341&PID_0043\8573632383835"
  std::string service;       // SPDRP_SERVICE, the driver: "FTDIBUS", "usbser", "Serial"
};

// A USB device's vendor and product IDs as four lower-case hex digits each; both empty when the
// text has none.
struct UsbIds {
  std::string vendorId;
  std::string productId;

  bool operator==(const UsbIds&) const = default;
};

// The IDs in a hardware or instance ID: "VID_" and "PID_" each followed by exactly four hex digits,
// in either case, each at the start of one of the ID's parts (parts are separated by '\', '&' or
// '+': "USB\VID_0403&PID_6001&REV_0600", "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000"). Both or
// neither: a text with only one of them, or with a malformed one, has none.
UsbIds UsbIdsOf(std::string_view id);

// The USB serial number in the instance ID of a USB device ("USB\VID_2341&PID_0043\85736323"):
// its last part. Empty for other buses and where Windows made the part up because the device has
// no serial number (such parts hold '&': "USB\VID_1A86&PID_7523\5&2A7E5B2B&0&1").
std::string UsbSerialNumberOf(std::string_view instanceId);

// The entry for a device with a COM name: device path "\\.\" and the COM name; kind Acm for
// Windows' own CDC driver (usbser), Usb for other devices with USB IDs or on a USB bus, Uart for
// the rest.
PortEntry DescribeWindowsDevice(const WindowsDevice& device);

}  // namespace brannoc::ports
