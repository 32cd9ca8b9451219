// A line's settings as values, converted once where the line is planned (the command line's
// options, a rig file's line) and taken by every tick as they are.
#pragma once

#include <optional>
#include <string>

#include "platform/serial/port_names.h"
#include "transmit/line_settings.h"
#include "transmit/messages.h"
#include "transmit/port_output.h"
#include "transmit/template/fault.h"
#include "transmit/template/message_template.h"

namespace brannoc {

struct LineValues {
  LineSettings line{.portName = "COM1", .baudRate = kDefaultBaud, .frame = {}};
  // Where line.portName leads, resolved once with the line (serial::ResolvePortName).
  serial::PortMapping mapping;
  int format = Dravel;  // the sample message, or Special for `file`
  std::string file;     // for Special, read again at every tick
  // A template that makes every message instead, its file's name, and the fault to put in.
  std::optional<tpl::MessageTemplate> messageTemplate;
  std::string templateFile;
  tpl::Fault fault;
  PortControls controls;  // hold the port, modem lines, byte gap

  bool operator==(const LineValues&) const = default;
};

// The values of a line on `portName` (PortName of the port text), its mapping resolved now.
LineValues ValuesFor(std::string portName);

}  // namespace brannoc
