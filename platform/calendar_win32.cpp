/*
 * Converts through Microsoft's localtime_s and gmtime_s, which take the result first and the time
 * second.
 */
#include "platform/calendar.h"

namespace brannoc {

std::tm LocalCalendar(std::time_t seconds) {
  std::tm fields{};
  ::localtime_s(&fields, &seconds);
  return fields;
}

std::tm UtcCalendar(std::time_t seconds) {
  std::tm fields{};
  ::gmtime_s(&fields, &seconds);
  return fields;
}

}  // namespace brannoc
