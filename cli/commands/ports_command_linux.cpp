// The port listing on Linux: udev's device list and the BRANNOC_COM<n> mapping.
#include <filesystem>

#include "cli/commands/ports_command.h"
#include "platform/ports/port_list.h"
#include "platform/serial/port_names.h"

namespace brannoc::cli {
namespace {

// With both names the result is "Product (Maker)"; with one it is that name without brackets, and
// with neither it is empty.
std::string Product(const ports::PortEntry& port) {
  if (port.manufacturer.empty()) return port.product;
  if (port.product.empty()) return port.manufacturer;
  return port.product + " (" + port.manufacturer + ")";
}

DeviceRows Rows(const std::vector<ports::PortEntry>& devices) {
  // Columns pairs cells with headings by position, so each row below must keep this order. The
  // header is there even without devices, which makes PortsTable say "none found" and not drop the
  // section.
  DeviceRows rows{{"DEVICE", "KIND", "DRIVER", "USB ID", "PRODUCT", "SERIAL", "NOTE", "BY-ID"}};
  for (const ports::PortEntry& port : devices) {
    rows.push_back({port.devicePath, std::string(ports::KindName(port.kind)), port.driver,
                    UsbIdText(port), Product(port), port.serialNumber,
                    port.console ? "console" : "", port.byIdPath});
  }
  return rows;
}

nlohmann::ordered_json DeviceJson(const ports::PortEntry& port) {
  nlohmann::ordered_json json;
  json["device"] = port.devicePath;
  json["by_id"] = port.byIdPath;
  AddHardwareJson(port, json);
  json["console"] = port.console;
  return json;
}

}  // namespace

std::vector<ComPort> ComPorts() {
  std::vector<ComPort> com;
  for (const std::string& name : ListedComNames()) {
    const serial::PortMapping mapping = serial::MapPortName(name);
    // Filled in ComPort's field order; a name that maps to no device gets an empty path.
    ComPort port{name, mapping.device.value_or(""),
                 mapping.fromVariable ? mapping.variable : "default", false};
    // Selects the overload of exists that does not throw: a path that cannot be looked up counts
    // as missing, and one bad name does not end the listing.
    std::error_code ignored;
    port.present = !port.device.empty() && std::filesystem::exists(port.device, ignored);
    com.push_back(port);
  }
  return com;
}

int RunPortsCommand(const PortsOptions& options, std::ostream& out) {
  const std::vector<ports::PortEntry> devices = ports::ListPorts();
  std::vector<ComPort> com = ComPorts();
  for (ComPort& port : com) {
    // The paths are compared as text: a name mapped to /dev/ttyS0 is marked when the list has
    // /dev/ttyS0 as a console.
    for (const ports::PortEntry& device : devices)
      if (device.console && device.devicePath == port.device) port.console = true;
  }
  // Starts as an array so that a machine without devices prints [] and not null.
  nlohmann::ordered_json json = nlohmann::ordered_json::array();
  for (const ports::PortEntry& port : devices) json.push_back(DeviceJson(port));
  return PrintPorts(options, Rows(devices), json, com, out);
}

}  // namespace brannoc::cli
