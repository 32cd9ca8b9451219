// Settings for a tick as the window would hand them over, one field per control.
#pragma once

#include <string>

#include "transmit/messages.h"
#include "transmit/tick.h"

namespace brannoc::test {

struct TickSettings : SendSettings {
  std::string port = "1";
  std::string baud = "19200";
  std::string frame = "8N1";
  int format = Dravel;
  std::string file;

  std::string PortText() const override { return port; }
  std::string BaudText() const override { return baud; }
  std::string FrameText() const override { return frame; }
  int FormatIndex() const override { return format; }
  std::string FileName() const override { return file; }
};

}  // namespace brannoc::test
