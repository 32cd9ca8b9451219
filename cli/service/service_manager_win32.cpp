// Windows services speak to their manager through the service control API, which a program run
// from a console has none of: nothing here to tell, and no journal.
#include "cli/service/service_manager.h"

namespace brannoc::cli {

void NotifyServiceManager(const std::string&) {}

std::optional<std::chrono::microseconds> WatchdogPingInterval() {
  return std::nullopt;
}

bool StandardOutputIsJournal() {
  return false;
}

bool SendToJournal(const std::vector<std::string>&) {
  return false;
}

}  // namespace brannoc::cli
