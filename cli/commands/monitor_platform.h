// What `monitor` does differently by system: the virtual line (a pseudo-terminal pair, which only
// POSIX systems have) and whether its status line may be rewritten in place.
#pragma once

#include <memory>
#include <string>

#include "cli/monitor/monitor.h"

namespace brannoc::cli {

// A virtual line made for the monitor, or why there is none.
struct VirtualLineOpen {
  // Reads the line's receiving end and holds the line (its name included) until it goes; null
  // when the line could not be made.
  std::unique_ptr<monitor::LineReader> reader;
  std::string name;   // the name a sender opens, such as $XDG_RUNTIME_DIR/brannoc/line1
  std::string error;  // why there is none: "cannot make a virtual line: ..."
};

// Makes a new virtual line (see serial::VirtualLine).
VirtualLineOpen OpenVirtualLine();

// Whether standard output is a terminal whose status line may be rewritten in place ("\r" and
// ESC [K); otherwise the status comes as a line of its own now and then.
bool OutputRewritesInPlace();

}  // namespace brannoc::cli
