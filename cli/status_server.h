// The status server of --listen: /metrics, /status.json and the status page over HTTP, on threads
// of its own, read-only. It reads the lines' published accounts (Watchboard) and never makes a
// tick wait.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "cli/line_watch.h"

namespace brannoc::cli {

// Where to listen: a host (an IPv4 or IPv6 address, no names) and a TCP port.
struct ListenAddress {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port, the system's choice

  bool operator==(const ListenAddress&) const = default;
};

// Reads a --listen text: "PORT" (on 127.0.0.1: only loopback unless an address is spelled out),
// "ADDRESS:PORT", or "[IPV6]:PORT". Gives the words of a refusal for anything else: a port that is
// no whole number from 0 to 65535, a missing one, or an address that is not numeric.
std::variant<ListenAddress, std::string> ParseListenAddress(std::string_view text);

// A running status server; destroying it stops it, ending any request in progress.
class StatusServer {
 public:
  virtual ~StatusServer() = default;
  // The address it listens on, with the port the system chose for port 0: "http://HOST:PORT/".
  virtual std::string Url() const = 0;
};

// Listens on `address` and serves the lines of `board`, which must outlive the server. Gives the
// reason in words when it cannot listen there (the port is in use, the address is not this
// machine's, the build has no server).
std::variant<std::unique_ptr<StatusServer>, std::string> StartStatusServer(
    const ListenAddress& address, const Watchboard& board);

// The status server as --listen (or a rig's listen) asks: none when `address` is nullopt; else the
// server started, its URL said on `err`. Nullopt when it cannot listen, the reason said on `err`.
std::optional<std::unique_ptr<StatusServer>> ServeStatusIfAsked(
    const std::optional<ListenAddress>& address, const Watchboard& board, std::ostream& err);

}  // namespace brannoc::cli
