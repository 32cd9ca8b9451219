// Settings for a tick as the window would hand them over, one text per control.
#pragma once

#include <optional>
#include <string>

#include "transmit/line_settings.h"
#include "transmit/messages.h"
#include "transmit/port_output.h"
#include "transmit/template/message_template.h"
#include "transmit/tick.h"

namespace brannoc::test {

// A line's settings as texts read at every tick, as the window's controls are.
struct LineTexts : SendSettings {
  std::string port;  // the window's port text: "1" for COM1, or a device path
  std::string baud = kDefaultBaudText;
  std::string frame = kDefaultFrameText;
  int format = Dravel;
  std::string file;  // for Special
  std::optional<tpl::MessageTemplate> messageTemplate;
  tpl::Fault fault;
  PortControls controls;

  std::string PortText() const override { return port; }
  std::string BaudText() const override { return baud; }
  std::string FrameText() const override { return frame; }
  int FormatIndex() const override { return format; }
  std::string FileName() const override { return file; }
  const tpl::MessageTemplate* Template() const override {
    return messageTemplate ? &*messageTemplate : nullptr;
  }
  tpl::Fault TemplateFault() const override { return fault; }
  PortControls Controls() const override { return controls; }
};

// The line texts the tests start from: COM1 at 19200.
struct TickSettings : LineTexts {
  TickSettings() {
    port = "1";
    baud = "19200";
  }
};

// The line values the command line's tests start from: COM1 at 19200, 8N1, Dravel.
inline LineValues TickValues(std::string portName = "COM1") {
  LineValues values = ValuesFor(std::move(portName));
  values.line.baudRate = 19200;
  return values;
}

}  // namespace brannoc::test
