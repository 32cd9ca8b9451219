// The Windows build has no control socket: the run's virtual lines, which it exists to drive, are
// pseudo-terminals, which Windows does not have. A control path is refused at the start.
#include "cli/control/control_server.h"

namespace brannoc::cli {

std::variant<std::unique_ptr<ControlServer>, ControlFailure> StartControlServer(
    const std::string& path, ControlHandler, const ControlBounds&) {
  return ControlFailure{.path = path,
                        .refusal = ControlRefusal::Unavailable,
                        .call = {},
                        .systemError = 0,
                        .mostPathBytes = 0};
}

}  // namespace brannoc::cli
