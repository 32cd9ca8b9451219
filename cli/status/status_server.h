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

#include "cli/status/line_watch.h"

namespace brannoc::cli {

// Where to listen: a host (an IPv4 or IPv6 address, no names) and a TCP port.
struct ListenAddress {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port, the system's choice

  bool operator==(const ListenAddress&) const = default;
};

// Why a --listen text was refused.
enum class ListenTextError {
  NotAnAddress,  // the part before the last ':' is no numeric IPv4 or bracketed IPv6 address
  NoPort,        // the port is missing or no whole number from 0 to 65535
};

// Reads a --listen text: "PORT" (on 127.0.0.1: only loopback unless an address is spelled out),
// "ADDRESS:PORT", or "[IPV6]:PORT". Names are not taken: the address must be numeric.
std::variant<ListenAddress, ListenTextError> ParseListenAddress(std::string_view text);

// The refusal of `text` in words: "'example.org:80' is no address to listen on: ...".
std::string DescribeListenTextError(std::string_view text, ListenTextError error);

// "HOST:PORT" as a URL writes it, an IPv6 address in brackets.
std::string HostAndPort(const std::string& host, int port);

// A running status server; destroying it stops it, ending any request in progress.
class StatusServer {
 public:
  virtual ~StatusServer() = default;
  // The address it listens on, with the port the system chose for port 0: "http://HOST:PORT/".
  virtual std::string Url() const = 0;
};

// Why a status server did not start.
struct ListenFailure {
  ListenAddress address;
  int systemError = 0;       // the errno of binding the address; 0 when the system gave none
  bool unavailable = false;  // this build has no status server
};

// Listens on `address` and serves the lines of `board`, which must outlive the server.
std::variant<std::unique_ptr<StatusServer>, ListenFailure> StartStatusServer(
    const ListenAddress& address, const Watchboard& board);

// The failure in words: "cannot listen on 127.0.0.1:9100: Address already in use".
std::string DescribeListenFailure(const ListenFailure& failure);

// The status server as --listen (or a rig's listen) asks: none when `address` is nullopt; else the
// server started, its URL said on `err`. Nullopt when it cannot listen, the reason said on `err`.
std::optional<std::unique_ptr<StatusServer>> ServeStatusIfAsked(
    const std::optional<ListenAddress>& address, const Watchboard& board, std::ostream& err);

}  // namespace brannoc::cli
