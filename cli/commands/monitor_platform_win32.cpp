#include "cli/commands/monitor_platform.h"
#include "platform/serial/virtual_line.h"

namespace brannoc::cli {

VirtualLineOpen OpenVirtualLine() {
  return {nullptr, {}, serial::VirtualLineRefusal()};
}

// A console takes "\r" but shows ESC [K as text unless told otherwise: the status comes as lines.
bool OutputRewritesInPlace() {
  return false;
}

}  // namespace brannoc::cli
