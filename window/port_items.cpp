#include "window/port_items.h"

#include "platform/ports/port_list.h"
#include "window/form.h"

namespace brannoc {
namespace {

// What is known of a device, one fact a line: "USB Serial Port (COM13)", "FT232R USB UART",
// "FTDI", "USB 0403:6001", ... Facts a system does not have are empty and left out.
std::string Description(const ports::PortEntry& port) {
  std::vector<std::string> facts;
  if (!port.friendlyName.empty()) facts.push_back(port.friendlyName);
  if (!port.product.empty()) facts.push_back(port.product);
  if (!port.manufacturer.empty()) facts.push_back(port.manufacturer);
  if (!port.vendorId.empty()) facts.push_back("USB " + port.vendorId + ":" + port.productId);
  if (!port.serialNumber.empty()) facts.push_back("serial number " + port.serialNumber);
  if (!port.driver.empty()) facts.push_back("driver " + port.driver);
  facts.push_back("kind " + std::string(ports::KindName(port.kind)));
  if (port.console) facts.push_back("the system console writes here: better left alone");
  std::string text;
  for (const std::string& fact : facts) text += (text.empty() ? "" : "\n") + fact;
  return text;
}

}  // namespace

std::vector<PortItem> PortItems() {
  std::vector<PortItem> items;
  items.reserve(form::kPortItems.size());
  for (const std::string_view com : form::kPortItems)
    items.push_back({std::string(com), "COM" + std::string(com)});
  // Each device, followed by its stable by-id name where the system has one (Linux).
  for (const ports::PortEntry& port : ports::ListPorts()) {
    const std::string about = Description(port);
    items.push_back({port.devicePath, about});
    if (!port.byIdPath.empty()) items.push_back({port.byIdPath, port.devicePath + "\n" + about});
  }
  return items;
}

}  // namespace brannoc
