/*
 * Converts numbers to and from the 16-bit cells of a Modbus table, and between numbers and text.
 * Encoding gathers a value into one 64-bit pattern and cuts it into words; decoding puts the words
 * back into that pattern and reads it by type, so both directions must number the words alike.
 * Encoding wraps or saturates without complaint, so a caller that wants misfits refused asks Unfit
 * first. No state is kept between calls.
 */
#include "transmit/modbus/values.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "platform/float_convert.h"

namespace brannoc::modbus {

// Floats travel as their IEEE 754 bits.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);
static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559);

namespace {

// Negative numbers come back in two's complement, so that cutting the pattern to a narrower type
// keeps the sign: -2 ends in FFFE, which an i16 cell reads as -2.
std::uint64_t WholeBits(const Number& value) {
  if (const auto* whole = std::get_if<std::int64_t>(&value))
    return static_cast<std::uint64_t>(*whole);
  if (const auto* whole = std::get_if<std::uint64_t>(&value)) return *whole;
  // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
  const double real = std::round(std::get<double>(value));
  // NaN fails every comparison below and would reach the last cast. Converting a double the target
  // cannot hold is undefined, so each cast here comes after the test that bounds it.
  if (std::isnan(real)) return 0;
  if (real >= 18446744073709551616.0) return UINT64_MAX;
  // From 2^63 up to 2^64 only the unsigned type can hold the value.
  if (real >= 9223372036854775808.0) return static_cast<std::uint64_t>(real);
  if (real <= -9223372036854775808.0) return static_cast<std::uint64_t>(INT64_MIN);
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(real));
}

}  // namespace

double RealOf(const Number& value) {
  return std::visit([](auto number) { return static_cast<double>(number); }, value);
}

void EncodeValue(ValueType type, WordOrder order, const Number& value,
                 std::span<std::uint16_t> cells) {
  const TypeInfo& info = InfoOf(type);
  std::uint64_t bits = 0;
  // A bit is tested before any rounding, so 0.4 gives 1, where a whole type would round it to 0.
  if (type == ValueType::Bit)
    bits = RealOf(value) != 0 ? 1 : 0;
  else if (type == ValueType::F32)
    bits = std::bit_cast<std::uint32_t>(static_cast<float>(RealOf(value)));
  else if (type == ValueType::F64)
    bits = std::bit_cast<std::uint64_t>(RealOf(value));
  else
    bits = WholeBits(value);
  const unsigned n = info.registers;
  // `word` counts from the least significant end. For u32 70000 (0x00011170) in HighFirst order, k
  // = 0 takes word 1 (0x0001) and k = 1 takes word 0 (0x1170); LowFirst swaps the two cells.
  for (unsigned k = 0; k < n; ++k) {
    const unsigned word = order == WordOrder::HighFirst ? n - 1 - k : k;
    cells[k] = static_cast<std::uint16_t>(bits >> (16 * word));
  }
}

double DecodeValue(ValueType type, WordOrder order, std::span<const std::uint16_t> cells) {
  const TypeInfo& info = InfoOf(type);
  const unsigned n = info.registers;
  std::uint64_t bits = 0;
  for (unsigned k = 0; k < n; ++k) {
    const unsigned word = order == WordOrder::HighFirst ? n - 1 - k : k;
    bits |= std::uint64_t{cells[k]} << (16 * word);
  }
  if (type == ValueType::F32) return std::bit_cast<float>(static_cast<std::uint32_t>(bits));
  if (type == ValueType::F64) return std::bit_cast<double>(bits);
  if (info.kind == TypeInfo::Kind::Signed) {
    // Moves the value's sign bit up to bit 63, so that the signed shift back copies it down. For
    // an i16 cell of FFFE, `unused` is 48 and the result is -2; with four registers it is 0 and
    // nothing moves.
    const unsigned unused = 64 - 16 * n;
    return static_cast<double>(static_cast<std::int64_t>(bits << unused) >> unused);
  }
  return static_cast<double>(bits);
}

// Whole types are gathered here again and not taken from DecodeValue, whose double would lose the
// low digits of 64-bit values past 2^53.
Number DecodeNumber(ValueType type, WordOrder order, std::span<const std::uint16_t> cells) {
  const TypeInfo& info = InfoOf(type);
  if (info.kind == TypeInfo::Kind::Float) return DecodeValue(type, order, cells);
  const unsigned n = info.registers;
  std::uint64_t bits = 0;
  for (unsigned k = 0; k < n; ++k) {
    const unsigned word = order == WordOrder::HighFirst ? n - 1 - k : k;
    bits |= std::uint64_t{cells[k]} << (16 * word);
  }
  if (info.kind == TypeInfo::Kind::Unsigned) return bits;
  const unsigned unused = 64 - 16 * n;
  return static_cast<std::int64_t>(bits << unused) >> unused;
}

std::optional<std::string> Unfit(ValueType type, const Number& value) {
  const TypeInfo& info = InfoOf(type);
  const std::string name(info.name);
  const std::string text = NumberText(value);
  const double* real = std::get_if<double>(&value);
  if (info.kind == TypeInfo::Kind::Float) {
    // Every whole number of 64 bits is within a float's range.
    if (real && type == ValueType::F32 && std::isfinite(*real) &&
        std::fabs(*real) > std::numeric_limits<float>::max())
      return text + " is outside f32's range (about 3.4e38 either way)";
    return std::nullopt;
  }
  // Also turns away NaN and the infinities, so the range test below sees only finite whole
  // doubles.
  if (real && (!std::isfinite(*real) || std::trunc(*real) != *real))
    return text + " is not a whole number, as " + name + " holds";
  // The range: 0 to 1 for a bit; 0 to 2^w - 1, or -2^(w-1) to 2^(w-1) - 1, over w bits otherwise.
  const unsigned width = type == ValueType::Bit ? 1 : 16 * info.registers;
  const bool isSigned = info.kind == TypeInfo::Kind::Signed;
  // Shifting a 64-bit one by 64 is undefined, hence the separate case for the full width.
  const std::uint64_t unsignedMost = width == 64 ? UINT64_MAX : (std::uint64_t{1} << width) - 1;
  // Half the unsigned range: for i16, 65535 >> 1 is 32767, and the least is -32767 - 1 = -32768.
  const std::int64_t signedMost = static_cast<std::int64_t>(unsignedMost >> 1);
  const std::int64_t signedLeast = -signedMost - 1;
  bool inside = false;
  if (real) {
    // Powers of two are exact in a double, and a whole double compares exactly with them.
    const double top = std::ldexp(1.0, static_cast<int>(width - (isSigned ? 1 : 0)));
    inside = *real >= (isSigned ? -top : 0.0) && *real < top;
  } else if (const auto* signedWhole = std::get_if<std::int64_t>(&value)) {
    const std::int64_t whole = *signedWhole;
    // The sign is tested before the cast; otherwise -1 would turn into 2^64 - 1 and pass as a u64.
    inside = isSigned ? whole >= signedLeast && whole <= signedMost
                      : whole >= 0 && static_cast<std::uint64_t>(whole) <= unsignedMost;
  } else {
    const std::uint64_t whole = std::get<std::uint64_t>(value);
    inside = whole <= (isSigned ? static_cast<std::uint64_t>(signedMost) : unsignedMost);
  }
  if (inside) return std::nullopt;
  if (type == ValueType::Bit) return text + " is no bit: write 0 or 1";
  return text + " is outside " + name + "'s " +
         (isSigned ? std::to_string(signedLeast) : std::string("0")) + " to " +
         (isSigned ? std::to_string(signedMost) : std::to_string(unsignedMost));
}

std::string NumberText(const Number& value) {
  if (const auto* real = std::get_if<double>(&value)) {
    char text[32];
    // to_chars writes no terminating zero, so the string's length comes from the returned end. The
    // shortest form of a double takes at most 24 characters.
    const auto end = std::to_chars(text, text + sizeof text, *real).ptr;
    return std::string(text, end);
  }
  return std::visit([](auto whole) { return std::to_string(whole); }, value);
}

std::optional<Number> ReadNumber(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // A point or exponent makes the number a double even when it is whole: "12.0" and "1e3" are
  // doubles, "12" is not.
  if (text.find_first_of(".eE") != std::string_view::npos) {
    try {
      return Number{StrToFloat(std::string(text), ".")};
    } catch (const Exception&) {
      return std::nullopt;
    }
  }
  // from_chars accepts a minus sign but no plus.
  if (text.front() == '+') text.remove_prefix(1);
  const char* end = text.data() + text.size();
  if (!text.empty() && text.front() == '-') {
    std::int64_t whole = 0;
    const auto [stop, error] = std::from_chars(text.data(), end, whole);
    // Text left over, as in "12x" or "12 ", and a number too large for 64 bits are both refused.
    if (error != std::errc() || stop != end) return std::nullopt;
    return Number{whole};
  }
  // Without a minus sign the number is read as unsigned, which leaves room up to 2^64 - 1.
  std::uint64_t whole = 0;
  const auto [stop, error] = std::from_chars(text.data(), end, whole);
  if (error != std::errc() || stop != end || text.empty()) return std::nullopt;
  return Number{whole};
}

}  // namespace brannoc::modbus
