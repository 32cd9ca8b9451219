// Shared set-up of the window tests: the serial ports are mapped away from real devices and an
// offscreen QApplication exists for the whole run.
#pragma once

#include <QApplication>
#include <QTimer>
#include <functional>

#include "tests/support/port_mapping.h"

namespace brannoc::test {

// Runs the event loop until `done` holds; false if it does not within `timeoutMs`.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs);

// Runs `act` on the first modal widget of type W that becomes active (a dialog or message box
// opened by exec()). If none appears within `timeoutMs`, the test fails and any open modal widget
// is closed so that the test cannot hang.
template <typename W>
void WhenModalAppears(std::function<void(W*)> act, int timeoutMs = 10000);

void WhenModalAppearsImpl(const std::function<bool(QWidget*)>& act, int timeoutMs);

template <typename W>
void WhenModalAppears(std::function<void(W*)> act, int timeoutMs) {
  WhenModalAppearsImpl(
      [act](QWidget* modal) {
        auto* widget = qobject_cast<W*>(modal);
        if (!widget) return false;
        act(widget);
        return true;
      },
      timeoutMs);
}

}  // namespace brannoc::test
