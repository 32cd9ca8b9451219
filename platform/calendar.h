// The calendar fields of a moment, in the local time zone or in UTC, the same on every system.
#pragma once

#include <ctime>

namespace brannoc {

// The local date and time of `seconds` since the epoch; all fields 0 where the system cannot say.
std::tm LocalCalendar(std::time_t seconds);

// The UTC date and time of `seconds` since the epoch; all fields 0 where the system cannot say.
std::tm UtcCalendar(std::time_t seconds);

}  // namespace brannoc
