// Moments in words: the one formatter of wall-clock times for the status line, the tick lines, the
// monitor's lines and the JSON records.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace brannoc {

// How finely a timestamp gives the second: to the millisecond or to the microsecond.
enum class SecondFraction { Milliseconds = 3, Microseconds = 6 };

// The local time of day to the millisecond, cut rather than rounded (12:00:00.9996 never shows as
// the next second): "12:01:03.412".
std::string ClockTime(std::chrono::system_clock::time_point time);

// The UTC date and time in ISO 8601, the second's fraction cut to `fraction`:
// "2026-12-16T14:03:07.250Z" or "2026-12-16T14:03:07.250123Z".
std::string UtcTimestamp(std::chrono::system_clock::time_point time, SecondFraction fraction);

// What happened and when, as a line of the status or of a run shows it: "12:01:03.412 text".
std::string AtClockTime(std::chrono::system_clock::time_point time, std::string_view text);

}  // namespace brannoc
