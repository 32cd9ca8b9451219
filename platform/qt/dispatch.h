// The one place through which every timer tick and event handler runs, so that no C++ exception
// ever reaches Qt's event loop.
#pragma once

#include <exception>
#include <functional>

class QObject;

namespace brannoc {

// Receives an exception that left a handler, with the handler's sender (the control or timer).
using ExceptionHandler = std::function<void(QObject* sender, std::exception_ptr error)>;

// Installs the handler that DispatchEvent hands escaped exceptions to (the application's
// HandleException). Without one, escaped exceptions are dropped.
void SetExceptionHandler(ExceptionHandler handler);

// Runs `handler`; any exception leaving it goes to the installed exception handler.
void DispatchEvent(QObject* sender, const std::function<void()>& handler);

}  // namespace brannoc
