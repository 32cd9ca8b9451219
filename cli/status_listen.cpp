/*
 * Starts the status server when an address was given and reports its URL or the refusal on the
 * error stream.
 */
#include "cli/status_server.h"
#include "platform/sysutils.h"

namespace brannoc::cli {

std::optional<std::unique_ptr<StatusServer>> ServeStatusIfAsked(
    const std::optional<ListenAddress>& address, const Watchboard& board, std::ostream& err) {
  // A filled optional holding a null pointer: nullopt would tell the caller that listening had
  // failed.
  if (!address) return std::unique_ptr<StatusServer>();
  auto started = StartStatusServer(*address, board);
  if (const auto* refused = std::get_if<std::string>(&started)) {
    err << WithFullStop(*refused) << std::endl;
    return std::nullopt;
  }
  auto& server = std::get<std::unique_ptr<StatusServer>>(started);
  err << "Status of the lines on " << server->Url() << " (also /metrics and /status.json)."
      << std::endl;
  return std::move(server);
}

}  // namespace brannoc::cli
