#include "cli/commands/monitor_platform.h"

namespace brannoc::cli {

std::string VirtualLineRefusal() {
  return "--virtual makes a pseudo-terminal, which Windows has not: give the COM port to read, "
         "such as COM5, and a null-modem pair (or a virtual pair of COM ports) to feed it";
}

VirtualLineOpen OpenVirtualLine() {
  return {nullptr, {}, VirtualLineRefusal()};
}

// A console takes "\r" but shows ESC [K as text unless told otherwise: the status comes as lines.
bool OutputRewritesInPlace() {
  return false;
}

}  // namespace brannoc::cli
