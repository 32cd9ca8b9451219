/*
 * Adds no subcommand, so Run gives nullopt whatever was parsed.
 */
#include "cli/commands/monitor_registration.h"

namespace brannoc::cli {

// Empty but defined, since unique_ptr's deleter needs a complete type.
struct MonitorRegistration::Commands {};

MonitorRegistration::MonitorRegistration(CLI::App&) {}

MonitorRegistration::~MonitorRegistration() = default;

std::optional<int> MonitorRegistration::Run(serial::SerialApi&, std::ostream&,
                                            std::ostream&) const {
  return std::nullopt;
}

}  // namespace brannoc::cli
