// The exception display: every exception that leaves a handler or a tick ends in a message box
// owned by the window, under the application's title.
#pragma once

#include <windows.h>

#include <exception>
#include <string>

#include "platform/sysutils.h"

namespace brannoc::win32 {

class ExceptionDisplay {
 public:
  // Boxes are owned by `owner` (may be null before the window exists), captioned `title`.
  explicit ExceptionDisplay(std::wstring title) : title_(std::move(title)) {}
  void SetOwner(HWND owner) { owner_ = owner; }

  // Shows `error`: nothing for EAbort, the message with a full stop added for an Exception, a
  // generic "Application Error" report for anything else. Returns once the box is closed.
  void Handle(std::exception_ptr error);
  // The message with a full stop added (see WithFullStop) in a modal error box under the title.
  void Show(const Exception& error);

  // True while a box is open.
  bool Showing() const { return showing_ > 0; }

 private:
  void Present(const std::wstring& caption, const std::wstring& text);

  std::wstring title_;
  HWND owner_ = nullptr;
  int showing_ = 0;
};

// Runs `handler`; an exception leaving it goes to `display`. Nothing escapes into the message
// loop, not even a failing report.
template <typename Handler>
void Dispatch(ExceptionDisplay& display, Handler&& handler) {
  std::exception_ptr error;
  try {
    handler();
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) return;
  // The report runs outside the catch block: the box has a message loop of its own.
  try {
    display.Handle(error);
  } catch (...) {
  }
}

}  // namespace brannoc::win32
