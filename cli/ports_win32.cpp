// The port listing on Windows: the COM names the system defines, as QueryDosDevice shows them.
#include <windows.h>

#include "cli/exit_status.h"
#include "cli/ports_command.h"

namespace brannoc::cli {

std::vector<ComPort> ComPorts() {
  std::vector<ComPort> com;
  for (char n = '1'; n <= '9'; ++n) {
    const std::string name = std::string("COM") + n;
    char target[1024] = {};
    // Asks the object manager for the name's link only: the port is not opened.
    const bool defined = QueryDosDeviceA(name.c_str(), target, sizeof target) != 0;
    com.push_back({name, defined ? std::string(target) : std::string(), "system", defined});
  }
  return com;
}

int RunPortsCommand(const PortsOptions& options, std::ostream& out) {
  const std::vector<ComPort> com = ComPorts();
  if (!options.json) {
    // Windows names its serial devices by their COM names: the COM table is the whole listing.
    out << PortsTable({}, com);
    return kAllSent;
  }
  nlohmann::ordered_json json;
  json["devices"] = nlohmann::ordered_json::array();
  json["com_ports"] = nlohmann::ordered_json::array();
  for (const ComPort& port : com) json["com_ports"].push_back(ComPortJson(port));
  out << json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
  return kAllSent;
}

}  // namespace brannoc::cli
