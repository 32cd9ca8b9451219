/*
 * Starts the status server when one is asked for and tells the user on a stream how that went; the
 * wording of a failure is a function of its own that starts nothing.
 */
#include "cli/status/status_server.h"
#include "platform/errno_text.h"
#include "platform/sysutils.h"

namespace brannoc::cli {

std::string DescribeListenFailure(const ListenFailure& failure) {
  if (failure.unavailable)
    return "this build of brannoc-cli has no status server (--listen, listen): it is part of the "
           "Linux build";
  return "cannot listen on " + HostAndPort(failure.address.host, failure.address.port) + ": " +
         (failure.systemError != 0 ? ErrnoText(failure.systemError)
                                   : std::string("the address cannot be used"));
}

std::optional<std::unique_ptr<StatusServer>> ServeStatusIfAsked(
    const std::optional<ListenAddress>& address, const Watchboard& board, std::ostream& err) {
  // A null pointer inside a filled optional means that no server was asked for; a failed start
  // gives nullopt instead, so callers must test the optional before the pointer.
  if (!address) return std::unique_ptr<StatusServer>();
  auto started = StartStatusServer(*address, board);
  if (const auto* failed = std::get_if<ListenFailure>(&started)) {
    err << WithFullStop(DescribeListenFailure(*failed)) << std::endl;
    return std::nullopt;
  }
  auto& server = std::get<std::unique_ptr<StatusServer>>(started);
  err << "Status of the lines on " << server->Url() << " (also /metrics and /status.json)."
      << std::endl;
  // `server` is a reference into the variant, so without the move this would try to copy a
  // unique_ptr.
  return std::move(server);
}

}  // namespace brannoc::cli
