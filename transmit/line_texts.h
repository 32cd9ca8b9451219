// A line's settings as texts, the command line's and the tests' SendSettings.
#pragma once

#include <optional>
#include <string>

#include "transmit/line_settings.h"
#include "transmit/messages.h"
#include "transmit/port_output.h"
#include "transmit/template/message_template.h"
#include "transmit/tick.h"

namespace brannoc {

// A line's settings as texts given once and read at every tick, as the window's controls are.
struct LineTexts : SendSettings {
  std::string port;  // the window's port text: "1" for COM1, or a device path
  std::string baud = kDefaultBaudText;
  std::string frame = kDefaultFrameText;
  int format = Dravel;
  std::string file;  // for Special
  // A template that makes every message instead, its file's name, and the fault to put in.
  std::optional<tpl::MessageTemplate> messageTemplate;
  std::string templateFile;
  tpl::Fault fault;
  PortControls controls;  // hold the port, modem lines, byte gap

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

  bool operator==(const LineTexts&) const = default;
};

}  // namespace brannoc
