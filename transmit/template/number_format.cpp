/*
 * Prints fixed-point numbers and reads them back, both from a message and from a template's text.
 * A value travels as an integer scaled by its decimal places, so no floating point enters.
 * ReadDecimal splits a written number and ScaleDecimal turns the pieces into that integer, while
 * AppendNumber and ReadNumber convert between the scaled value and printed text. NumberLengths
 * measures by printing, so its bounds follow AppendNumber by themselves.
 */
#include "transmit/template/number_format.h"

#include <algorithm>

namespace brannoc::tpl::detail {

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Adds a digit to a magnitude; false when it would pass 64 bits.
bool PushDigit(std::uint64_t& magnitude, char digit) {
  const auto d = static_cast<std::uint64_t>(digit - '0');
  // Tested before multiplying, since the product itself could wrap: 1844674407370955161 may still
  // take a 5, which makes UINT64_MAX, but not a 6.
  if (magnitude > (UINT64_MAX - d) / 10) return false;
  magnitude = magnitude * 10 + d;
  return true;
}

std::size_t PrintedLength(const NumberFormat& format, Scaled value) {
  std::string text;
  AppendNumber(text, value, format);
  return text.size();
}

}  // namespace

int Compare(Scaled a, Scaled b) {
  // Differing signs settle the order alone, so a zero marked negative would count as below zero;
  // callers must keep zero unsigned.
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  if (a.magnitude == b.magnitude) return 0;
  const bool aBelow = a.magnitude < b.magnitude;
  // Among negative values the larger magnitude is the lower one: for -5 and -3 aBelow is false,
  // and the result is -1.
  return (aBelow != a.negative) ? -1 : 1;
}

void AppendNumber(std::string& out, Scaled value, const NumberFormat& format) {
  // The digits are gathered from the last to the first. A 64-bit magnitude has at most 20, and the
  // zeros added below need decimals + 1 places, so decimals must not pass 23.
  char digits[24];
  int count = 0;
  std::uint64_t m = value.magnitude;
  do {
    digits[count++] = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m != 0);
  // At least one digit before the point.
  while (count < format.decimals + 1) digits[count++] = '0';

  const char sign = value.negative && value.magnitude != 0 ? '-' : (format.plus ? '+' : '\0');
  const std::size_t length =
      static_cast<std::size_t>(count) + (format.decimals > 0 ? 1 : 0) + (sign ? 1 : 0);
  const std::size_t pad = format.width > length ? format.width - length : 0;
  // Spaces go before the sign and zeros after it: -5 with two decimals and width 7 prints as "
  // -0.05" or "-000.05".
  if (!format.zeroPad) out.append(pad, ' ');
  if (sign) out += sign;
  if (format.zeroPad) out.append(pad, '0');
  for (int i = count - 1; i >= 0; --i) {
    out += digits[i];
    // Digit i stands for 10^(i - decimals), so the point follows the digit at index decimals; with
    // no decimals that index is 0 and no point is written.
    if (i == format.decimals && i != 0) out += '.';
  }
}

// The fraction's digits join the same magnitude as the whole part's: " -1.50" with two decimals
// gives 150, negative.
std::optional<Scaled> ReadNumber(std::string_view text, int decimals) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  Scaled value;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) value.negative = text[i++] == '-';
  const std::size_t wholeStart = i;
  for (; i < text.size() && IsDigit(text[i]); ++i)
    if (!PushDigit(value.magnitude, text[i])) return std::nullopt;
  // A digit is required before the point, so ".5" is refused.
  if (i == wholeStart) return std::nullopt;
  if (decimals > 0) {
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
    for (int place = 0; place < decimals; ++place, ++i)
      if (i >= text.size() || !IsDigit(text[i]) || !PushDigit(value.magnitude, text[i]))
        return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // "-0.00" reads as plain zero, which Compare relies on.
  if (value.magnitude == 0) value.negative = false;
  return value;
}

std::pair<std::size_t, std::size_t> NumberLengths(const NumberFormat& format, Scaled lo,
                                                  Scaled hi) {
  // Same-signed values print no shorter as they move away from zero, so the ends of the range
  // bound the length, and zero (when inside) is the shortest.
  const std::size_t loLength = PrintedLength(format, lo);
  const std::size_t hiLength = PrintedLength(format, hi);
  // For -5..120 without padding the ends take 2 and 3 bytes but zero only 1, giving 1 to 3.
  const bool holdsZero = Compare(lo, Scaled{}) <= 0 && Compare(hi, Scaled{}) >= 0;
  const std::size_t shortest =
      holdsZero ? PrintedLength(format, Scaled{}) : std::min(loLength, hiLength);
  return {shortest, std::max(loLength, hiLength)};
}

// The parts returned are views into text, so the characters behind it must outlive the result.
// Both "5." and ".5" are refused, and a second point fails the digit check.
std::optional<Decimal> ReadDecimal(std::string_view text) {
  Decimal decimal;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    decimal.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto point = text.find('.');
  decimal.whole = text.substr(0, point);
  if (point != std::string_view::npos) {
    decimal.fraction = text.substr(point + 1);
    if (decimal.fraction.empty()) return std::nullopt;
  }
  if (decimal.whole.empty()) return std::nullopt;
  const auto allDigits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), IsDigit);
  };
  if (!allDigits(decimal.whole) || !allDigits(decimal.fraction)) return std::nullopt;
  return decimal;
}

std::optional<std::int64_t> ScaleDecimal(const Decimal& decimal, int decimals) {
  // Extra places are refused rather than rounded, even when they are zeros.
  if (decimal.fraction.size() > static_cast<std::size_t>(decimals)) return std::nullopt;
  constexpr std::uint64_t kLimit = 1'000'000'000'000'000'000;
  std::uint64_t magnitude = 0;
  const auto push = [&magnitude](char digit) {
    // The magnitude is below 10^18 before each push, so ten times it plus a digit still fits 64
    // bits. Missing places are pushed as zeros: 1.5 at three decimals becomes 1500.
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(digit - '0');
    return magnitude < kLimit;
  };
  for (const char c : decimal.whole)
    if (!push(c)) return std::nullopt;
  for (int place = 0; place < decimals; ++place)
    if (!push(static_cast<std::size_t>(place) < decimal.fraction.size() ? decimal.fraction[place]
                                                                        : '0'))
      return std::nullopt;
  const auto value = static_cast<std::int64_t>(magnitude);
  return decimal.negative ? -value : value;
}

}  // namespace brannoc::tpl::detail
