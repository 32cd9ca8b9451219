// brannoc-cli ports: the serial devices present and where the COM names lead, without opening any
// port.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "platform/ports/port_list.h"

namespace brannoc::cli {

struct PortsOptions {
  bool json = false;
};

// Where a COM name leads on this machine.
struct ComPort {
  std::string name;    // "COM1"
  std::string device;  // empty when it leads nowhere
  // How it gets there: the variable that set it ("BRANNOC_COM1"), or "default" (Linux's
  // /dev/ttyS fallback) or "system" (Windows' own COM name).
  std::string source;
  bool present = false;  // the device is there (looked up, never opened)
  bool console = false;  // the kernel writes its console to that device

  bool operator==(const ComPort&) const = default;
};

// The device table: the header row, then a row per serial device.
using DeviceRows = std::vector<std::vector<std::string>>;

// Adds the `ports` subcommand to `app`; parsing fills `options`.
CLI::App* AddPortsCommand(CLI::App& app, PortsOptions& options);

// The COM names the listing follows, in order: "COM1" to "COM9", the names a port text's one
// character reaches.
std::vector<std::string> ListedComNames();

// Each of ListedComNames on this machine, in order; `console` is left for the caller, who has the
// device list.
std::vector<ComPort> ComPorts();

// A device's USB IDs as "0403:6001"; empty when it has none.
std::string UsbIdText(const ports::PortEntry& port);

// Adds what both systems know of a device's hardware to its JSON object: "kind", "driver",
// "vendor_id", "product_id", "product", "manufacturer", "serial_number".
void AddHardwareJson(const ports::PortEntry& port, nlohmann::ordered_json& json);

// Rows of text in columns, each as wide as its widest cell, two spaces apart, every line indented
// by two spaces and ended by a newline; the last column is not padded.
std::string Columns(const std::vector<std::vector<std::string>>& rows);

// The listing for people: "Serial devices:" and the device table (or "  none found") and a blank
// line, unless `devices` has no rows at all; then "COM names:" and a row per COM name: name, device
// (or
// "-"), source, present or missing, and "console" where it leads to the console.
std::string PortsTable(const DeviceRows& devices, const std::vector<ComPort>& com);

// {"name", "device" (null when none), "source", "present", "console"}.
nlohmann::ordered_json ComPortJson(const ComPort& port);

// Prints the listing: PortsTable of `rows` and `com`, or with --json one JSON document
// {"devices": `devices`, "com_ports": [...]}. Returns kAllSent. Leaves `out` unflushed: whoever
// ends the program flushes it and so learns why, when it cannot be written (WithOutputChecked).
int PrintPorts(const PortsOptions& options, const DeviceRows& rows,
               const nlohmann::ordered_json& devices, const std::vector<ComPort>& com,
               std::ostream& out);

// The subcommand, on each system its own: the listing, or with --json one JSON document
// {"devices": [...], "com_ports": [...]}. Returns kAllSent, leaving `out` unflushed.
int RunPortsCommand(const PortsOptions& options, std::ostream& out);

}  // namespace brannoc::cli
