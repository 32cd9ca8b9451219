/*
 * Turns a time point into text, as local time of day or as UTC date and time. Both forms split the
 * moment first: the whole second goes through the calendar conversion, and the microseconds past
 * it are printed as the fraction.
 */
#include "transmit/clock_text.h"

#include <cstdio>

#include "platform/calendar.h"

namespace brannoc {
namespace {

using namespace std::chrono;

// A moment split into its whole second since the epoch and the microseconds past it.
struct Split {
  std::time_t seconds;
  long micros;
};

Split SplitAt(system_clock::time_point time) {
  // floor, not a cast toward zero, keeps micros in 0 to 999999 before the epoch too: -0.25 s
  // becomes second -1 and 750000.
  const auto whole = floor<std::chrono::seconds>(time);
  return {system_clock::to_time_t(whole),
          static_cast<long>(duration_cast<microseconds>(time - whole).count())};
}

}  // namespace

std::string ClockTime(system_clock::time_point time) {
  const Split at = SplitAt(time);
  const std::tm fields = LocalCalendar(at.seconds);
  char text[64];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", fields.tm_hour, fields.tm_min,
                fields.tm_sec, at.micros / 1000);
  return text;
}

std::string UtcTimestamp(system_clock::time_point time, SecondFraction fraction) {
  const Split at = SplitAt(time);
  const std::tm fields = UtcCalendar(at.seconds);
  const bool micro = fraction == SecondFraction::Microseconds;
  char text[96];
  // The enumerator's value is the width for %0*ld, so it must equal the digits printed.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%0*ldZ", fields.tm_year + 1900,
                fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
                static_cast<int>(fraction), micro ? at.micros : at.micros / 1000);
  return text;
}

std::string AtClockTime(system_clock::time_point time, std::string_view text) {
  std::string line = ClockTime(time);
  line += ' ';
  line += text;
  return line;
}

}  // namespace brannoc
