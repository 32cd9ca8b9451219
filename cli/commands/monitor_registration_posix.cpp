/*
 * Adds `monitor` to the app and, after parsing, runs it if it was the one chosen.
 */
#include "cli/commands/monitor_command.h"
#include "cli/commands/monitor_registration.h"

namespace brannoc::cli {

struct MonitorRegistration::Commands {
  // Parsing writes here after the constructor has returned, so it sits on the heap at an address
  // that does not change.
  MonitorCommandOptions monitor;
  const CLI::App* monitorCommand = nullptr;
};

MonitorRegistration::MonitorRegistration(CLI::App& app) : commands_(std::make_unique<Commands>()) {
  commands_->monitorCommand = AddMonitorCommand(app, commands_->monitor);
}

MonitorRegistration::~MonitorRegistration() = default;

std::optional<int> MonitorRegistration::Run(serial::SerialApi& api, std::ostream& out,
                                            std::ostream& err) const {
  // A CLI::App is true once parsing has reached it.
  if (*commands_->monitorCommand) return RunMonitorCommand(commands_->monitor, api, out, err);
  return std::nullopt;
}

}  // namespace brannoc::cli
