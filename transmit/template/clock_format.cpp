/*
 * Compiles a time format into a list of items and prints clock readings from that list, with fixed
 * English words and its own digit code instead of a locale. CompileClockFormat does all the
 * checking of the text, so AppendClock has no error path and expects items that came from it. Both
 * lean on one table, kConversions: the compiler searches it by letter, while printing and the
 * length and range queries search it by kind.
 */
#include "transmit/template/clock_format.h"

#include <array>
#include <cstdint>

namespace brannoc::tpl::detail {

namespace {

using namespace std::chrono;
using Kind = ClockItem::Kind;

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Indexed by weekday::c_encoding, which counts from 0 for Sunday.
constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kAmPm[] = {"AM", "PM"};

// The single-letter conversions: the kind each compiles to, the fewest bytes it prints and, for
// the numeric ones, their range (hi 0 for the others).
struct Conversion {
  char letter;
  Kind kind;
  std::size_t width;
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  bool spaced = false;
};
// A hi of 0 marks a row as not numeric, which is how ClockItemDigits tells names, %z and %s from
// the rest. Row order is also the order in which the unknown-conversion message lists the letters.
constexpr Conversion kConversions[] = {
    {'Y', Kind::Year, 4, 0, 9999},
    {'y', Kind::YearOfCentury, 2, 0, 99},
    {'m', Kind::Month, 2, 1, 12},
    {'d', Kind::Day, 2, 1, 31},
    {'e', Kind::DaySpaced, 2, 1, 31, true},
    {'H', Kind::Hour, 2, 0, 23},
    {'I', Kind::Hour12, 2, 1, 12},
    {'M', Kind::Minute, 2, 0, 59},
    {'S', Kind::Second, 2, 0, 60},
    {'j', Kind::DayOfYear, 3, 1, 366},
    {'b', Kind::MonthName, 3},
    {'a', Kind::WeekdayName, 3},
    {'p', Kind::AmPm, 2},
    {'z', Kind::UtcOffset, 5},
    {'s', Kind::EpochSeconds, 1},
};

// Null for Literal and Fraction, which have no row; callers deal with those two kinds first or
// test the result.
const Conversion* Find(Kind kind) {
  for (const auto& conversion : kConversions)
    if (conversion.kind == kind) return &conversion;
  return nullptr;
}

void AddLiteral(std::vector<ClockItem>& items, std::string_view text) {
  // Extends the last item when it is literal, so a%%b compiles to the one literal a%b rather than
  // three items.
  if (items.empty() || items.back().kind != Kind::Literal) items.push_back({Kind::Literal, {}, 0});
  items.back().literal += text;
}

void AppendPadded(std::string& out, std::int64_t value, int width, char pad = '0') {
  char digits[24];
  int count = 0;
  const bool negative = value < 0;
  // Negating in unsigned arithmetic keeps the lowest 64-bit value from overflowing.
  auto m = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  do {
    digits[count++] = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m != 0);
  if (negative) out += '-';
  // The sign is not counted in width: -5 at width 2 prints -05.
  for (int i = count; i < width; ++i) out += pad;
  while (count > 0) out += digits[--count];
}

}  // namespace

std::variant<std::vector<ClockItem>, ClockFormatError> CompileClockFormat(std::string_view format) {
  std::vector<ClockItem> items;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      AddLiteral(items, format.substr(i, 1));
      continue;
    }
    // Errors point at the '%' itself, not at the character after it.
    const std::size_t start = i;
    if (++i >= format.size()) return ClockFormatError{start, "'%' at the end of a time format"};
    const char c = format[i];
    if (c == '%') {
      AddLiteral(items, "%");
    } else if (c == 'F' || c == 'T') {
      // The two fixed formats hold only known conversions, so the recursion goes one level deep
      // and std::get cannot meet an error.
      auto expanded = CompileClockFormat(c == 'F' ? "%Y-%m-%d" : "%H:%M:%S");
      for (auto& item : std::get<std::vector<ClockItem>>(expanded)) {
        if (item.kind == Kind::Literal)
          AddLiteral(items, item.literal);
        else
          items.push_back(std::move(item));
      }
    } else if (c == 'N') {
      items.push_back({Kind::Fraction, {}, 9});
    } else if (c >= '1' && c <= '9') {
      // Takes a single digit: %12N is refused because N does not follow the 1 directly. %0N ends
      // up as an unknown conversion.
      if (i + 1 >= format.size() || format[i + 1] != 'N')
        return ClockFormatError{start, "a digit after '%' must be followed by N, as in %3N"};
      items.push_back({Kind::Fraction, {}, c - '0'});
      ++i;
    } else {
      const Conversion* found = nullptr;
      for (const auto& conversion : kConversions)
        if (conversion.letter == c) found = &conversion;
      if (!found) {
        std::string message = std::string("unknown time conversion %") + c + "; known:";
        for (const auto& conversion : kConversions) (message += " %") += conversion.letter;
        return ClockFormatError{start, message + " %F %T %N %1N-%9N %%"};
      }
      items.push_back({found->kind, {}, 0});
    }
  }
  return items;
}

void AppendClock(std::string& out, const std::vector<ClockItem>& items,
                 system_clock::time_point now, seconds offset) {
  const auto shifted = now + offset;
  // floor rounds towards the past, so one second before 1970 falls on 31 December 1969 at
  // 23:59:59, not at a negative time of day.
  const auto dayStart = floor<days>(shifted);
  const year_month_day date{dayStart};
  // Nanoseconds whatever the clock's own tick, so that %N has nine digits to start from.
  const hh_mm_ss<nanoseconds> clock{duration_cast<nanoseconds>(shifted - dayStart)};
  const auto hour = static_cast<int>(clock.hours().count());
  for (const auto& item : items) {
    std::int64_t value = 0;
    switch (item.kind) {
      case Kind::Literal:
        out += item.literal;
        continue;
      case Kind::MonthName:
        out += kMonths[static_cast<unsigned>(date.month()) - 1];
        continue;
      case Kind::WeekdayName:
        out += kWeekdays[weekday{dayStart}.c_encoding()];
        continue;
      case Kind::AmPm:
        out += kAmPm[hour < 12 ? 0 : 1];
        continue;
      case Kind::UtcOffset: {
        // Seconds of the offset are dropped. 19800 s is 330 minutes, giving 5 * 100 + 30 = 530,
        // printed as +0530.
        const auto east = duration_cast<minutes>(offset).count();
        const auto magnitude = east < 0 ? -east : east;
        out += east < 0 ? '-' : '+';
        AppendPadded(out, magnitude / 60 * 100 + magnitude % 60, 4);
        continue;
      }
      case Kind::EpochSeconds:
        // Counts from now, not from shifted: epoch seconds do not depend on the offset.
        AppendPadded(out, floor<seconds>(now).time_since_epoch().count(), 1);
        continue;
      case Kind::Year:
        value = static_cast<int>(date.year());
        break;
      case Kind::YearOfCentury:
        // The second remainder keeps years below 0 in range: -5 gives 95.
        value = (static_cast<int>(date.year()) % 100 + 100) % 100;
        break;
      case Kind::Month:
        value = static_cast<unsigned>(date.month());
        break;
      case Kind::Day:
      case Kind::DaySpaced:
        value = static_cast<unsigned>(date.day());
        break;
      case Kind::Hour:
        value = hour;
        break;
      case Kind::Hour12:
        // Hours 0 and 12 both print 12; 13 prints 01.
        value = hour % 12 == 0 ? 12 : hour % 12;
        break;
      case Kind::Minute:
        value = clock.minutes().count();
        break;
      case Kind::Second:
        value = clock.seconds().count();
        break;
      case Kind::DayOfYear:
        value = (dayStart - sys_days{date.year() / January / 1}).count() + 1;
        break;
      case Kind::Fraction:
        value = clock.subseconds().count();
        // Cuts digits off instead of rounding: 987654321 ns at 3 digits gives 987.
        for (int drop = 9; drop > item.digits; --drop) value /= 10;
        break;
    }
    // Only numeric kinds get here, the others having used continue, so the optional holds a value.
    const ClockDigits digits = *ClockItemDigits(item);
    AppendPadded(out, value, static_cast<int>(digits.width), digits.spaced ? ' ' : '0');
  }
}

std::size_t ClockItemMinLength(const ClockItem& item) {
  if (item.kind == Kind::Literal) return item.literal.size();
  if (item.kind == Kind::Fraction) return static_cast<std::size_t>(item.digits);
  return Find(item.kind)->width;
}

std::size_t ClockItemMaxLength(const ClockItem& item) {
  // A system clock reading lies within a few centuries of 1970: four-digit years, and seconds
  // that fit in 11 characters with a sign; 20 is the most any 64-bit count needs.
  return item.kind == Kind::EpochSeconds ? 20 : ClockItemMinLength(item);
}

std::optional<ClockDigits> ClockItemDigits(const ClockItem& item) {
  if (item.kind == Kind::Fraction) {
    // For 3 digits top ends at 1000, so the range is 0 to 999.
    std::uint64_t top = 1;
    for (int i = 0; i < item.digits; ++i) top *= 10;
    return ClockDigits{static_cast<std::size_t>(item.digits), 0, top - 1, false};
  }
  const Conversion* conversion = Find(item.kind);
  if (!conversion || conversion->hi == 0) return std::nullopt;
  return ClockDigits{conversion->width, conversion->lo, conversion->hi, conversion->spaced};
}

std::span<const std::string_view> MonthNames() {
  return kMonths;
}
std::span<const std::string_view> WeekdayNames() {
  return kWeekdays;
}
std::span<const std::string_view> AmPmNames() {
  return kAmPm;
}

}  // namespace brannoc::tpl::detail
