// brannoc-cli ports: the serial devices present and where the COM names lead, without opening any
// port.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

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

// The device table: the header row, then a row per serial device; no rows at all where the
// system's COM names are its only port names (Windows).
using DeviceRows = std::vector<std::vector<std::string>>;

// Adds the `ports` subcommand to `app`; parsing fills `options`.
CLI::App* AddPortsCommand(CLI::App& app, PortsOptions& options);

// COM1 to COM9 on this machine, in order; `console` is left for the caller, who has the device
// list.
std::vector<ComPort> ComPorts();

// Rows of text in columns, each as wide as its widest cell, two spaces apart, every line indented
// by two spaces and ended by a newline; the last column is not padded.
std::string Columns(const std::vector<std::vector<std::string>>& rows);

// The listing for people: "Serial devices:" and the device table (or "  none found") and a blank
// line, unless `devices` has no rows; then "COM names:" and a row per COM name: name, device (or
// "-"), source, present or missing, and "console" where it leads to the console.
std::string PortsTable(const DeviceRows& devices, const std::vector<ComPort>& com);

// {"name", "device" (null when none), "source", "present", "console"}.
nlohmann::ordered_json ComPortJson(const ComPort& port);

// The subcommand: the listing, or with --json one JSON document {"devices": [...], "com_ports":
// [...]}. Returns kAllSent. Leaves `out` unflushed: whoever ends the program flushes it and so
// learns why, when it cannot be written (WithOutputChecked).
int RunPortsCommand(const PortsOptions& options, std::ostream& out);

}  // namespace brannoc::cli
