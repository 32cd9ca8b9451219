/*
 * Converts through the reentrant calls, which fill the caller's own struct instead of a shared
 * one.
 */
#include "platform/calendar.h"

namespace brannoc {

std::tm LocalCalendar(std::time_t seconds) {
  std::tm fields{};
  ::localtime_r(&seconds, &fields);
  return fields;
}

std::tm UtcCalendar(std::time_t seconds) {
  std::tm fields{};
  ::gmtime_r(&seconds, &fields);
  return fields;
}

}  // namespace brannoc
