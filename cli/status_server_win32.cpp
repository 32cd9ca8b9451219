// The Windows build has no status server: the HTTP library it is built on comes from Debian for
// Linux only. --listen and a rig's listen are read as everywhere and refused at the start.
#include "cli/status_server.h"

namespace brannoc::cli {

std::variant<std::unique_ptr<StatusServer>, std::string> StartStatusServer(const ListenAddress&,
                                                                           const Watchboard&) {
  return std::string("this build of brannoc-cli has no status server (--listen, listen): it is "
                     "part of the Linux build");
}

}  // namespace brannoc::cli
