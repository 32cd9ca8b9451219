/*
 * Starts a line from the defaults, resolving the port name before it is moved.
 */
#include "transmit/line_values.h"

#include <utility>

namespace brannoc {

LineValues ValuesFor(std::string portName) {
  LineValues values;
  values.mapping = serial::ResolvePortName(portName);
  values.line.portName = std::move(portName);
  return values;
}

}  // namespace brannoc
