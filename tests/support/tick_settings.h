// Settings for a tick as the window would hand them over, one field per control.
#pragma once

#include "transmit/line_texts.h"

namespace brannoc::test {

// The line texts the tests start from: COM1 at 19200.
struct TickSettings : LineTexts {
  TickSettings() {
    port = "1";
    baud = "19200";
  }
};

}  // namespace brannoc::test
