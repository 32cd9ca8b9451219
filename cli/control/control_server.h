// The control socket's server: a local stream socket at a path where tests and scripts ask a run,
// one JSON object a line, and get one answer a line. It knows nothing of lines: each well-formed
// request goes to the run's handler (ControlHandler), on the server's one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <variant>

#include "cli/control/control_protocol.h"

namespace brannoc::cli {

// What a client may take of the server.
struct ControlBounds {
  // Clients connected at once; one more is told so and closed.
  std::size_t clients = 16;
  // A client whose answers wait unwritten this long without any of them being taken (it does not
  // read) is dropped.
  std::chrono::milliseconds unreadAnswers = std::chrono::seconds(5);
};

// A running control server. Destroying it stops its thread promptly, closes every connection and
// removes the socket's node, if it is still the one it made.
class ControlServer {
 public:
  virtual ~ControlServer() = default;
  // The path it listens on.
  virtual const std::string& Path() const = 0;
};

// Why a control socket was not made.
enum class ControlRefusal {
  PathTooLong,  // longer than a socket address holds
  NotASocket,   // something else is at the path: left alone
  InUse,        // a socket there answers: another run's
  SystemError,  // a system call failed: `call` and `systemError` say which and why
  Unavailable,  // this build has no control socket
};

struct ControlFailure {
  std::string path;
  ControlRefusal refusal = ControlRefusal::SystemError;
  std::string call;               // the failed system call, for SystemError
  int systemError = 0;            // its errno
  std::size_t mostPathBytes = 0;  // for PathTooLong: the longest path a socket address holds
};

// Listens at `path` and answers with `handler`, which must be callable until the server is
// destroyed. The node is made owner-only (0600). A socket left at the path by a run that was
// killed (one that refuses connections) is taken over; anything else there is refused.
std::variant<std::unique_ptr<ControlServer>, ControlFailure> StartControlServer(
    const std::string& path, ControlHandler handler, const ControlBounds& bounds = {});

// The failure in words, with what to do: "cannot make the control socket /run/x/control: ...".
std::string DescribeControlFailure(const ControlFailure& failure);

}  // namespace brannoc::cli
