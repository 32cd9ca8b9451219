// The time and date fields' formats: a fixed set of strftime-like conversions that print the same
// bytes on every system and in every locale. Internal to the template engine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brannoc::tpl::detail {

// One piece of a compiled format: literal text or one conversion.
struct ClockItem {
  enum class Kind {
    Literal,
    Year,           // %Y  four digits
    YearOfCentury,  // %y  00-99
    Month,          // %m  01-12
    Day,            // %d  01-31
    DaySpaced,      // %e  " 1"-"31"
    Hour,           // %H  00-23
    Hour12,         // %I  01-12
    Minute,         // %M  00-59
    Second,         // %S  00-60
    DayOfYear,      // %j  001-366
    MonthName,      // %b  Jan-Dec
    WeekdayName,    // %a  Sun-Sat
    AmPm,           // %p  AM or PM
    Fraction,       // %<n>N  first n digits (1-9) of the second's fraction, not rounded; %N is 9
    UtcOffset,      // %z  +hhmm
    EpochSeconds,   // %s  whole seconds since 1970-01-01 00:00:00 UTC
  };
  Kind kind = Kind::Literal;
  std::string literal;  // Literal only
  int digits = 0;       // Fraction only
};

// A format that could not be compiled: where in the format text, and why.
struct ClockFormatError {
  std::size_t offset;
  std::string message;
};

// Compiles a format. Besides the conversions above: %F is %Y-%m-%d, %T is %H:%M:%S, %% is '%'.
std::variant<std::vector<ClockItem>, ClockFormatError> CompileClockFormat(std::string_view format);

// Appends `now` printed by `items`, moved by `offset` first (zero for UTC).
void AppendClock(std::string& out, const std::vector<ClockItem>& items,
                 std::chrono::system_clock::time_point now, std::chrono::seconds offset);

// The fewest and most bytes an item prints (a literal prints its own length).
std::size_t ClockItemMinLength(const ClockItem& item);
std::size_t ClockItemMaxLength(const ClockItem& item);

// What a numeric conversion prints: `width` digits padded with zeros (spaces when `spaced`), a
// value from lo to hi.
struct ClockDigits {
  std::size_t width;
  std::uint64_t lo;
  std::uint64_t hi;
  bool spaced;
};

// The digits of a numeric conversion (all but literals, names, %z and %s); nullopt for others.
std::optional<ClockDigits> ClockItemDigits(const ClockItem& item);

// The words %b, %a and %p print.
std::span<const std::string_view> MonthNames();
std::span<const std::string_view> WeekdayNames();
std::span<const std::string_view> AmPmNames();

}  // namespace brannoc::tpl::detail
