/*
 * Adds no commands on Windows, so Run gives nullopt whatever was parsed.
 */
#include "cli/system_commands.h"

namespace brannoc::cli {

struct SystemCommands::Commands {};

SystemCommands::SystemCommands(CLI::App&) {}

SystemCommands::~SystemCommands() = default;

std::optional<int> SystemCommands::Run(std::ostream&, std::ostream&) const {
  return std::nullopt;
}

}  // namespace brannoc::cli
