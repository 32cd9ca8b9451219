// The Windows build has no control socket (see control_server_win32.cpp): asking is refused.
#include "cli/control/control_client.h"

namespace brannoc::cli {

std::variant<nlohmann::ordered_json, AskFailure> AskControl(const std::string& path,
                                                            const nlohmann::ordered_json&,
                                                            std::chrono::milliseconds) {
  return AskFailure{
      .path = path, .step = AskStep::Unavailable, .systemError = 0, .detail = {}, .patience = {}};
}

}  // namespace brannoc::cli
