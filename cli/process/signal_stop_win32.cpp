#include <windows.h>

#include "cli/process/signal_stop.h"

namespace brannoc::cli {

// Nothing: the system calls the console control handler on a thread it starts for the event.
struct SignalStop::Waiter {};

namespace {

// A console control handler takes no argument: it finds the process's SignalStop here.
std::atomic<SignalStop*> current{nullptr};

// Runs on a thread the system starts for the event.
BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      if (SignalStop* stop = current.load()) {
        stop->Signalled();
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

SignalStop::SignalStop(HangUp /*no SIGHUP here*/) {
  current = this;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

SignalStop::~SignalStop() {
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  current = nullptr;
}

void IgnoreBrokenPipes() {}

}  // namespace brannoc::cli
