// The Windows build has no status server: the HTTP library it is built on comes from Debian for
// Linux only. --listen and a rig's listen are read as everywhere and refused at the start.
#include "cli/status/status_server.h"

namespace brannoc::cli {

std::variant<std::unique_ptr<StatusServer>, ListenFailure> StartStatusServer(
    const ListenAddress& address, const Watchboard&) {
  return ListenFailure{.address = address, .systemError = 0, .unavailable = true};
}

}  // namespace brannoc::cli
