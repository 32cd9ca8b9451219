// What the exception display shows for an exception that left a handler or a timer tick, the same
// for every window: the box's caption and text, or nothing.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace brannoc {

struct ExceptionReport {
  std::string caption;
  std::string text;
};

// Nothing for EAbort; for an Exception its message with a full stop added (WithFullStop) under
// `title`; for anything else a generic report, "Exception in module <module>: <what>", under
// "Application Error".
std::optional<ExceptionReport> ReportOf(const std::exception_ptr& error, const std::string& title,
                                        const std::string& module);

}  // namespace brannoc
