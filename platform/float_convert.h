// Text to floating-point conversion with a given decimal separator, and the timer interval that
// the rate control reads from a typed text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sysutils.h"

namespace brannoc {

// A value too large for its type.
class EOverflow : public Exception {
 public:
  using Exception::Exception;
};

// A floating-point operation without a valid result, such as truncating 1e19 to 64 bits.
class EInvalidOp : public Exception {
 public:
  using Exception::Exception;
};

// Reads `text` as a decimal number: spaces (0x20 only), an optional sign, digits with an optional
// `decimalSeparator` and fraction (at least a digit or the separator), an optional exponent ("E" or
// "e", optional sign, digits read only while the exponent is below 500), spaces. The value is
// worked out in extended precision and rounded to double. Throws EConvertError
// "'<text>' is not a valid floating point value" for any other text, EOverflow when the value does
// not fit a double.
double StrToFloat(const std::string& text, std::string_view decimalSeparator);

// Truncates towards zero to 64 bits; throws EInvalidOp outside the signed 64-bit range.
std::int64_t Trunc(double value);

// The interval in milliseconds for a typed text: StrToFloat, Trunc, then the low 32 bits taken
// as unsigned (-1 gives 4294967295, 2^32 + 1000 gives 1000). Throws as those do.
std::uint32_t IntervalFromText(const std::string& text, std::string_view decimalSeparator);

}  // namespace brannoc
