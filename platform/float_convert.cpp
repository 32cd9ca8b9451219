#include "platform/float_convert.h"

#include <cmath>
#include <locale>
#include <optional>
#include <sstream>

namespace brannoc {
namespace {

// Exponents are read only while below this; a digit left over makes the text invalid.
constexpr int kExponentCeiling = 500;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

void SkipSpaces(std::string_view& s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
}

std::string_view TakeDigits(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  const std::string_view digits = s.substr(0, n);
  s.remove_prefix(n);
  return digits;
}

bool TakePrefix(std::string_view& s, std::string_view prefix) {
  if (prefix.empty() || !s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

char TakeSign(std::string_view& s) {
  if (s.empty() || (s.front() != '+' && s.front() != '-')) return '+';
  const char sign = s.front();
  s.remove_prefix(1);
  return sign;
}

// Reads an exponent after "E"/"e" into "e<sign><value>"; empty when there is no exponent.
std::string TakeExponent(std::string_view& s) {
  if (s.empty() || (s.front() != 'E' && s.front() != 'e')) return {};
  s.remove_prefix(1);
  const char sign = TakeSign(s);
  int exponent = 0;
  while (!s.empty() && IsDigit(s.front()) && exponent < kExponentCeiling) {
    exponent = exponent * 10 + (s.front() - '0');
    s.remove_prefix(1);
  }
  return std::string("e") + sign + std::to_string(exponent);
}

// Checks the text's form and rewrites the number as "<sign><digits>.<digits>e<sign><digits>", a
// form that reads the same in every locale; nullopt when the text is no valid number.
std::optional<std::string> NormalisedNumber(std::string_view s, std::string_view separator) {
  SkipSpaces(s);
  std::string number(1, TakeSign(s));
  const std::string_view whole = TakeDigits(s);
  const bool hasSeparator = TakePrefix(s, separator);
  const std::string_view fraction = hasSeparator ? TakeDigits(s) : std::string_view();
  if (whole.empty() && !hasSeparator) return std::nullopt;
  number.append(whole.empty() ? "0" : whole).append(".").append(fraction.empty() ? "0" : fraction);
  number += TakeExponent(s);
  SkipSpaces(s);
  if (!s.empty()) return std::nullopt;
  return number;
}

// Reads a normalised number in extended precision, independent of the global C locale (which Qt
// sets from the environment at start).
std::optional<long double> ReadExtended(const std::string& number) {
  std::istringstream stream(number);
  stream.imbue(std::locale::classic());
  long double value = 0;
  stream >> value;
  if (stream.fail()) return std::nullopt;  // beyond the extended range
  return value;
}

// Rounds to double; nullopt when the value rounds beyond the largest double. The limit is the
// midpoint between the largest double and the next power of two: from there on, rounding to
// nearest-even gives infinity.
std::optional<double> RoundToDouble(long double value) {
  const long double limit = std::ldexp(2.0L - std::ldexp(1.0L, -53), 1023);
  if (std::fabs(value) >= limit) return std::nullopt;
  return static_cast<double>(value);
}

}  // namespace

double StrToFloat(const std::string& text, std::string_view decimalSeparator) {
  const auto number = NormalisedNumber(text, decimalSeparator);
  if (!number) throw EConvertError("'" + text + "' is not a valid floating point value");
  const auto extended = ReadExtended(*number);
  const auto value = extended ? RoundToDouble(*extended) : std::nullopt;
  if (!value) throw EOverflow("Floating point overflow");
  return *value;
}

std::int64_t Trunc(double value) {
  const double truncated = std::trunc(value);
  if (!(truncated >= -0x1p63 && truncated < 0x1p63)) {
    throw EInvalidOp("Invalid floating point operation");
  }
  return static_cast<std::int64_t>(truncated);
}

std::uint32_t IntervalFromText(const std::string& text, std::string_view decimalSeparator) {
  const auto whole = static_cast<std::uint64_t>(Trunc(StrToFloat(text, decimalSeparator)));
  return static_cast<std::uint32_t>(whole);
}

}  // namespace brannoc
