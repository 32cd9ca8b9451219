#include "platform/sysutils.h"

#include <optional>
#include <string_view>

namespace brannoc {
namespace {

std::optional<int> DigitValue(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9')
    value = c - '0';
  else if (c >= 'a' && c <= 'f')
    value = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    value = c - 'A' + 10;
  if (value < 0 || value >= base) return std::nullopt;
  return value;
}

// Reads one or more digits making up the whole of `digits`; nullopt when a character is no digit
// or the magnitude exceeds `limit`.
std::optional<std::uint64_t> ReadMagnitude(std::string_view digits, int base, std::uint64_t limit) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    auto digit = DigitValue(c, base);
    if (!digit) return std::nullopt;
    magnitude = magnitude * base + *digit;
    if (magnitude > limit) return std::nullopt;
  }
  return magnitude;
}

std::optional<std::size_t> HexPrefixLength(std::string_view s) {
  if (s.starts_with("0x") || s.starts_with("0X")) return 2;
  if (!s.empty() && (s[0] == '$' || s[0] == 'x' || s[0] == 'X')) return 1;
  return std::nullopt;
}

std::optional<std::int32_t> ParseInt32(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  if (auto prefix = HexPrefixLength(s)) {
    auto bits = ReadMagnitude(s.substr(*prefix), 16, 0xFFFFFFFFu);
    if (!bits) return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(*bits));
  }
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
  auto magnitude = ReadMagnitude(s, 10, limit);
  if (!magnitude) return std::nullopt;
  const auto value = static_cast<std::int64_t>(*magnitude);
  return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace

std::int32_t StrToInt(const std::string& text) {
  if (auto value = ParseInt32(text)) return *value;
  throw EConvertError("'" + text + "' is not a valid integer value");
}

std::string WithFullStop(const std::string& message) {
  // In UTF-8 and in every single-byte code page a character that ends in a byte above 0x2E also
  // begins with one, so the last byte decides.
  constexpr unsigned char kFullStop = 0x2E;
  if (message.empty() || static_cast<unsigned char>(message.back()) <= kFullStop) return message;
  return message + '.';
}

}  // namespace brannoc
