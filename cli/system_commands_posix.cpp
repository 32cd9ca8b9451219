/*
 * Registers the monitor command and runs it if the parse selected it.
 */
#include "cli/monitor_command.h"
#include "cli/system_commands.h"

namespace brannoc::cli {

struct SystemCommands::Commands {
  MonitorCommandOptions monitor;
  const CLI::App* monitorCommand = nullptr;
};

SystemCommands::SystemCommands(CLI::App& app) : commands_(std::make_unique<Commands>()) {
  commands_->monitorCommand = AddMonitorCommand(app, commands_->monitor);
}

// Defined here, where Commands is complete, as the unique_ptr needs to delete it.
SystemCommands::~SystemCommands() = default;

std::optional<int> SystemCommands::Run(std::ostream& out, std::ostream& err) const {
  // A CLI::App tests true once it was parsed, so Run must come after the parse.
  if (*commands_->monitorCommand) return RunMonitorCommand(commands_->monitor, out, err);
  return std::nullopt;
}

}  // namespace brannoc::cli
