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

std::uint64_t WholeBits(const Number& value) {
  if (const auto* whole = std::get_if<std::int64_t>(&value))
    return static_cast<std::uint64_t>(*whole);
  if (const auto* whole = std::get_if<std::uint64_t>(&value)) return *whole;
  const double real = std::round(std::get<double>(value));
  if (std::isnan(real)) return 0;
  if (real >= 18446744073709551616.0) return UINT64_MAX;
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
  if (type == ValueType::Bit)
    bits = RealOf(value) != 0 ? 1 : 0;
  else if (type == ValueType::F32)
    bits = std::bit_cast<std::uint32_t>(static_cast<float>(RealOf(value)));
  else if (type == ValueType::F64)
    bits = std::bit_cast<std::uint64_t>(RealOf(value));
  else
    bits = WholeBits(value);
  const unsigned n = info.registers;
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
    const unsigned unused = 64 - 16 * n;
    return static_cast<double>(static_cast<std::int64_t>(bits << unused) >> unused);
  }
  return static_cast<double>(bits);
}

std::optional<Number> ReadNumber(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (text.find_first_of(".eE") != std::string_view::npos) {
    try {
      return Number{StrToFloat(std::string(text), ".")};
    } catch (const Exception&) {
      return std::nullopt;
    }
  }
  if (text.front() == '+') text.remove_prefix(1);
  const char* end = text.data() + text.size();
  if (!text.empty() && text.front() == '-') {
    std::int64_t whole = 0;
    const auto [stop, error] = std::from_chars(text.data(), end, whole);
    if (error != std::errc() || stop != end) return std::nullopt;
    return Number{whole};
  }
  std::uint64_t whole = 0;
  const auto [stop, error] = std::from_chars(text.data(), end, whole);
  if (error != std::errc() || stop != end || text.empty()) return std::nullopt;
  return Number{whole};
}

}  // namespace brannoc::modbus
