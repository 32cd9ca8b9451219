// Fixed-point numbers as the numeric fields print them: sign, padding to a width, a fixed count of
// decimal places. Internal to the template engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brannoc::tpl::detail {

// A value times 10^decimals, as sign and magnitude so that a counter can use all 64 bits. Zero is
// never negative.
struct Scaled {
  bool negative = false;
  std::uint64_t magnitude = 0;

  static Scaled FromInt(std::int64_t value) {
    return value < 0 ? Scaled{true, 0 - static_cast<std::uint64_t>(value)}
                     : Scaled{false, static_cast<std::uint64_t>(value)};
  }
};

// -1, 0 or 1 as a is below, equal to or above b.
int Compare(Scaled a, Scaled b);

// How a numeric field prints: at least `width` bytes, padded with zeros after the sign or with
// spaces before it; '+' before values of 0 and above when `plus`; `decimals` places after a '.'.
struct NumberFormat {
  std::size_t width = 0;
  bool zeroPad = false;
  bool plus = false;
  int decimals = 0;
};

// Appends `value` printed by `format`.
void AppendNumber(std::string& out, Scaled value, const NumberFormat& format);

// The value of a printed number: optional spaces, optional sign, digits and, when `decimals` is
// above 0, '.' and exactly that many digits. Nullopt for any other text or a magnitude past 64
// bits. Leading zeros and spaces are taken as they come; compare the text with AppendNumber's to
// insist on the exact form.
std::optional<Scaled> ReadNumber(std::string_view text, int decimals);

// The fewest and most bytes `format` prints for values from lo to hi (lo not above hi).
std::pair<std::size_t, std::size_t> NumberLengths(const NumberFormat& format, Scaled lo, Scaled hi);

// A decimal written in a template: [+-]digits[.digits].
struct Decimal {
  bool negative = false;
  std::string_view whole;
  std::string_view fraction;
};

// Splits a written decimal; nullopt when `text` is not of that form.
std::optional<Decimal> ReadDecimal(std::string_view text);

// The decimal times 10^decimals, nullopt when it has more places than `decimals` or its magnitude
// reaches 10^18 (which keeps every sum and difference of two of them inside 64 bits).
std::optional<std::int64_t> ScaleDecimal(const Decimal& decimal, int decimals);

}  // namespace brannoc::tpl::detail
