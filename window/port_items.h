// What the port box's list holds: COM1 to COM4 ("1" to "4") first, then the serial ports present
// on this machine, each with what is known of it for its tooltip. Read afresh at each call;
// listing never opens a port.
#pragma once

#include <string>
#include <vector>

namespace brannoc {

struct PortItem {
  std::string text;   // what choosing the item puts into the box: "1", "/dev/ttyUSB0"
  std::string about;  // its tooltip, one fact a line
};

// The COM items, then every port ports::ListPorts() gives.
std::vector<PortItem> PortItems();

}  // namespace brannoc
