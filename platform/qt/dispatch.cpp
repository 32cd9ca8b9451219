#include "platform/qt/dispatch.h"

#include <utility>

namespace brannoc {
namespace {

ExceptionHandler& InstalledHandler() {
  static ExceptionHandler handler;
  return handler;
}

}  // namespace

void SetExceptionHandler(ExceptionHandler handler) {
  InstalledHandler() = std::move(handler);
}

void DispatchEvent(QObject* sender, const std::function<void()>& handler) {
  std::exception_ptr error;
  try {
    handler();
  } catch (...) {
    error = std::current_exception();
  }
  if (!error || !InstalledHandler()) return;
  // The report runs outside the catch block: it may open a modal box with a loop of its own.
  try {
    InstalledHandler()(sender, error);
  } catch (...) {
    // Nothing may escape into Qt's event loop, not even a failing report.
  }
}

}  // namespace brannoc
