// The port listing on Windows: the system's device list, every COM port present with its friendly
// name, and the COM names COM1 to COM9 as QueryDosDevice shows them.
#include <windows.h>

#include "cli/commands/ports_command.h"

namespace brannoc::cli {
namespace {

DeviceRows Rows(const std::vector<ports::PortEntry>& devices) {
  DeviceRows rows{{"PORT", "NAME", "KIND", "DRIVER", "USB ID", "SERIAL", "DEVICE"}};
  for (const ports::PortEntry& port : devices) {
    rows.push_back({port.comName, port.friendlyName, std::string(ports::KindName(port.kind)),
                    port.driver, UsbIdText(port), port.serialNumber, port.devicePath});
  }
  return rows;
}

nlohmann::ordered_json DeviceJson(const ports::PortEntry& port) {
  nlohmann::ordered_json json;
  json["device"] = port.devicePath;
  json["com_name"] = port.comName;
  json["friendly_name"] = port.friendlyName;
  AddHardwareJson(port, json);
  return json;
}

}  // namespace

std::vector<ComPort> ComPorts() {
  std::vector<ComPort> com;
  for (const std::string& name : ListedComNames()) {
    char target[1024] = {};
    // Asks the object manager for the name's link only: the port is not opened.
    const bool defined = QueryDosDeviceA(name.c_str(), target, sizeof target) != 0;
    com.push_back({name, defined ? std::string(target) : std::string(), "system", defined});
  }
  return com;
}

int RunPortsCommand(const PortsOptions& options, std::ostream& out) {
  const std::vector<ports::PortEntry> devices = ports::ListPorts();
  const std::vector<ComPort> com = ComPorts();
  nlohmann::ordered_json json = nlohmann::ordered_json::array();
  for (const ports::PortEntry& port : devices) json.push_back(DeviceJson(port));
  return PrintPorts(options, Rows(devices), json, com, out);
}

}  // namespace brannoc::cli
