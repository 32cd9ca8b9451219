// StrToInt against a reference parse of the same grammar: a value it returns is the reference's
// value, it refuses exactly the texts the reference refuses, and the refusal says which text.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/sysutils.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using brannoc::fuzz::Require;

bool AllOf(const std::string& s, int (*accepts)(int)) {
  for (unsigned char c : s)
    if (!accepts(c)) return false;
  return true;
}

int IsDecimal(int c) {
  return c >= '0' && c <= '9';
}
int IsHex(int c) {
  return IsDecimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value the documented grammar gives, read with the C library: spaces (0x20 only), then a
// hexadecimal prefix and up to 32 significant bits, or an optional sign and decimal digits in the
// signed 32-bit range.
std::optional<std::int32_t> Reference(const std::string& text) {
  std::string s = text.substr(std::min(text.find_first_not_of(' '), text.size()));
  std::size_t prefix = 0;
  if (s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0)
    prefix = 2;
  else if (!s.empty() && (s[0] == '$' || s[0] == 'x' || s[0] == 'X'))
    prefix = 1;
  if (prefix > 0) {
    std::string digits = s.substr(prefix);
    if (digits.empty() || !AllOf(digits, IsHex)) return std::nullopt;
    digits = digits.substr(std::min(digits.find_first_not_of('0'), digits.size() - 1));
    if (digits.size() > 8) return std::nullopt;
    const auto bits = static_cast<std::uint32_t>(std::strtoull(digits.c_str(), nullptr, 16));
    return static_cast<std::int32_t>(bits);
  }
  std::string digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.erase(0, 1);
  if (digits.empty() || !AllOf(digits, IsDecimal)) return std::nullopt;
  digits = digits.substr(std::min(digits.find_first_not_of('0'), digits.size() - 1));
  if (digits.size() > 10) return std::nullopt;
  const long long value = std::strtoll((s[0] == '-' ? "-" + digits : digits).c_str(), nullptr, 10);
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::int32_t> expected = Reference(text);
  try {
    const std::int32_t value = brannoc::StrToInt(text);
    Require(expected.has_value(), "StrToInt accepts only what the grammar accepts");
    Require(value == *expected, "StrToInt gives the reference's value");
    Require(brannoc::StrToInt(std::to_string(value)) == value, "a value reads back as itself");
  } catch (const brannoc::EConvertError& error) {
    Require(!expected.has_value(), "StrToInt refuses only what the grammar refuses");
    Require(error.Message() == "'" + text + "' is not a valid integer value",
            "the refusal quotes the text");
  }
  return 0;
}
