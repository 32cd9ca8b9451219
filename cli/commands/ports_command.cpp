/*
 * Turns the device rows and COM entries gathered by each system's own code into the listing, as
 * text or as JSON. PrintPorts is the common end: it is given the devices in both forms and writes
 * the one the options ask for. The text form sends devices and COM names through Columns
 * separately, so each table has its own column widths.
 */
#include "cli/commands/ports_command.h"

#include <algorithm>

#include "cli/process/exit_status.h"
#include "cli/process/json_text.h"

namespace brannoc::cli {

CLI::App* AddPortsCommand(CLI::App& app, PortsOptions& options) {
  CLI::App* ports = app.add_subcommand(
      "ports",
      "List the serial devices present and the devices COM1 to COM9 lead to. Opens no "
      "port.");
  ports->add_flag("--json", options.json, "One JSON document, for machines");
  ports->footer("Exit status: 0 listed, 2 an option was refused.");
  return ports;
}

std::vector<std::string> ListedComNames() {
  std::vector<std::string> names;
  // `n` is a character, not a number, so "COM" + '1' gives "COM1".
  for (char n = '1'; n <= '9'; ++n) names.push_back(std::string("COM") + n);
  return names;
}

std::string UsbIdText(const ports::PortEntry& port) {
  // Only when both are missing is the text empty; a vendor "0403" without a product gives "0403:".
  if (port.vendorId.empty() && port.productId.empty()) return {};
  return port.vendorId + ":" + port.productId;
}

void AddHardwareJson(const ports::PortEntry& port, nlohmann::ordered_json& json) {
  json["kind"] = ports::KindName(port.kind);
  json["driver"] = port.driver;
  json["vendor_id"] = port.vendorId;
  json["product_id"] = port.productId;
  json["product"] = port.product;
  json["manufacturer"] = port.manufacturer;
  json["serial_number"] = port.serialNumber;
}

std::string Columns(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length: the widths only ever grow, and a new column starts at 0.
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string text;
  for (const auto& row : rows) {
    std::string line = " ";
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += ' ' + row[i];
      // A 4-character cell in a column 6 wide gets 6 - 4 + 1 = 3 spaces; the space that opens the
      // next cell completes the two-space gap.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 1, ' ');
    }
    while (line.size() > 2 && line.back() == ' ') line.pop_back();
    text += line + '\n';
  }
  return text;
}

std::string PortsTable(const DeviceRows& devices, const std::vector<ComPort>& com) {
  std::string text;
  // The first row is the header, so one row alone means no device was found.
  if (!devices.empty())
    text = "Serial devices:\n" + (devices.size() > 1 ? Columns(devices) : "  none found\n") + "\n";
  std::vector<std::vector<std::string>> rows;
  rows.reserve(com.size());
  for (const ComPort& port : com) {
    rows.push_back({port.name, port.device.empty() ? "-" : port.device, port.source,
                    port.present ? "present" : "missing", port.console ? "console" : ""});
  }
  return text + "COM names:\n" + Columns(rows);
}

nlohmann::ordered_json ComPortJson(const ComPort& port) {
  // ordered_json prints keys in the order they are first assigned, so moving these lines changes
  // the output.
  nlohmann::ordered_json json;
  json["name"] = port.name;
  // Both branches are wrapped as JSON because a conditional needs one common type.
  json["device"] =
      port.device.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(port.device);
  json["source"] = port.source;
  json["present"] = port.present;
  json["console"] = port.console;
  return json;
}

int PrintPorts(const PortsOptions& options, const DeviceRows& rows,
               const nlohmann::ordered_json& devices, const std::vector<ComPort>& com,
               std::ostream& out) {
  if (!options.json) {
    out << PortsTable(rows, com);
    return kAllSent;
  }
  nlohmann::ordered_json json;
  json["devices"] = devices;
  // Set before the loop so that an empty `com` still prints "com_ports" as [] instead of leaving
  // the key out.
  json["com_ports"] = nlohmann::ordered_json::array();
  for (const ComPort& port : com) json["com_ports"].push_back(ComPortJson(port));
  out << JsonText(json, 2) << '\n';
  return kAllSent;
}

}  // namespace brannoc::cli
