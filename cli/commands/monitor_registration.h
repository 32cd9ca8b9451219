// The subcommands only some systems have: `monitor` reads a line through POSIX terminals and
// pseudo-terminals, so Windows builds go without it.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <ostream>

#include "platform/serial/serial_api.h"

namespace brannoc::cli {

class MonitorRegistration {
 public:
  // Adds this system's subcommands and their options to `app`.
  explicit MonitorRegistration(CLI::App& app);
  ~MonitorRegistration();
  MonitorRegistration(const MonitorRegistration&) = delete;
  MonitorRegistration& operator=(const MonitorRegistration&) = delete;

  // After parsing: runs the one of them that was chosen and gives its exit status; nullopt when
  // none was.
  std::optional<int> Run(serial::SerialApi& api, std::ostream& out, std::ostream& err) const;

 private:
  struct Commands;
  std::unique_ptr<Commands> commands_;
};

}  // namespace brannoc::cli
