// The COM ports Windows has. Until the system's device list is read here, the box offers the COM
// items only; any port may still be typed.
#include "window/port_items.h"

namespace brannoc {

std::vector<PortItem> SystemPortItems() {
  return {};
}

}  // namespace brannoc
