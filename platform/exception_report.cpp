/*
 * Sorts a captured exception by its type into a caption and text, or into nothing.
 */
#include "platform/exception_report.h"

#include "platform/sysutils.h"

namespace brannoc {

std::optional<ExceptionReport> ReportOf(const std::exception_ptr& error, const std::string& title,
                                        const std::string& module) {
  if (!error) return std::nullopt;
  const std::string generic = "Application Error";
  try {
    // An exception_ptr does not show its type, so it is thrown again for the handlers below. They
    // are tried in order: EAbort must stay first and the catch-all last.
    std::rethrow_exception(error);
  } catch (const EAbort&) {
    return std::nullopt;
  } catch (const Exception& known) {
    return ExceptionReport{title, WithFullStop(known.Message())};
  } catch (const std::exception& other) {
    return ExceptionReport{generic, "Exception in module " + module + ": " + other.what()};
  } catch (...) {
    return ExceptionReport{generic, "Exception in module " + module + ": unknown exception"};
  }
}

}  // namespace brannoc
