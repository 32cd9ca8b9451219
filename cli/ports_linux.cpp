// The port listing on Linux: udev's device list and the BRANNOC_COM<n> mapping.
#include <filesystem>

#include "cli/exit_status.h"
#include "cli/ports_command.h"
#include "platform/ports/port_list.h"
#include "platform/serial/port_names.h"

namespace brannoc::cli {
namespace {

// With one id missing the colon stays, so a vendor "0403" alone gives "0403:"; the cell is empty
// only when both are missing.
std::string UsbId(const ports::PortEntry& port) {
  if (port.vendorId.empty() && port.productId.empty()) return {};
  return port.vendorId + ":" + port.productId;
}

// Gives "product (manufacturer)", or whichever of the two is known alone; empty when neither is.
std::string Product(const ports::PortEntry& port) {
  if (port.manufacturer.empty()) return port.product;
  if (port.product.empty()) return port.manufacturer;
  return port.product + " (" + port.manufacturer + ")";
}

// The cells follow the header's order. The header row stays even without devices, so the table is
// never without rows.
DeviceRows Rows(const std::vector<ports::PortEntry>& devices) {
  DeviceRows rows{{"DEVICE", "KIND", "DRIVER", "USB ID", "PRODUCT", "SERIAL", "NOTE", "BY-ID"}};
  for (const ports::PortEntry& port : devices) {
    rows.push_back({port.devicePath, std::string(ports::KindName(port.kind)), port.driver,
                    UsbId(port), Product(port), port.serialNumber, port.console ? "console" : "",
                    port.byIdPath});
  }
  return rows;
}

nlohmann::ordered_json DeviceJson(const ports::PortEntry& port) {
  nlohmann::ordered_json json;
  json["device"] = port.devicePath;
  json["by_id"] = port.byIdPath;
  json["kind"] = ports::KindName(port.kind);
  json["driver"] = port.driver;
  json["vendor_id"] = port.vendorId;
  json["product_id"] = port.productId;
  json["product"] = port.product;
  json["manufacturer"] = port.manufacturer;
  json["serial_number"] = port.serialNumber;
  json["console"] = port.console;
  return json;
}

}  // namespace

std::vector<ComPort> ComPorts() {
  std::vector<ComPort> com;
  for (char n = '1'; n <= '9'; ++n) {
    const std::string name = std::string("COM") + n;
    const serial::PortMapping mapping = serial::MapPortName(name);
    // An unmapped name gets an empty device and stays in the list. The final false is present, set
    // below; console keeps its default.
    ComPort port{name, mapping.device.value_or(""),
                 mapping.fromVariable ? mapping.variable : "default", false};
    // With an error_code, exists reports a failed lookup as false instead of throwing, so that
    // port counts as missing.
    std::error_code ignored;
    port.present = !port.device.empty() && std::filesystem::exists(port.device, ignored);
    com.push_back(port);
  }
  return com;
}

int RunPortsCommand(const PortsOptions& options, std::ostream& out) {
  const std::vector<ports::PortEntry> devices = ports::ListPorts();
  std::vector<ComPort> com = ComPorts();
  // Marked before the output form is chosen, as both the table and the JSON show it.
  for (ComPort& port : com) {
    for (const ports::PortEntry& device : devices)
      if (device.console && device.devicePath == port.device) port.console = true;
  }
  if (!options.json) {
    out << PortsTable(Rows(devices), com);
    return kAllSent;
  }
  nlohmann::ordered_json json;
  // Set to an array first, so that a machine without devices gives [] rather than null.
  json["devices"] = nlohmann::ordered_json::array();
  for (const ports::PortEntry& port : devices) json["devices"].push_back(DeviceJson(port));
  json["com_ports"] = nlohmann::ordered_json::array();
  for (const ComPort& port : com) json["com_ports"].push_back(ComPortJson(port));
  // The replace handler turns bytes that are not UTF-8 into U+FFFD, where the default one would
  // throw.
  out << json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
  return kAllSent;
}

}  // namespace brannoc::cli
