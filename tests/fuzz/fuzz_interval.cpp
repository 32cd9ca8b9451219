// IntervalFromText with "." and ",": it never fails other than with the program's own
// exceptions, and a plain decimal integer small enough to be exact in a double gives that integer
// modulo 2^32.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/float_convert.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using brannoc::fuzz::Require;

// Whether `text` is an optional '-' and 1 to 15 decimal digits, every such integer being exact in
// a double; then `value` is it.
bool PlainInteger(const std::string& text, long long& value) {
  const std::size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
  const std::size_t digits = text.size() - start;
  if (digits == 0 || digits > 15) return false;
  for (std::size_t i = start; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  value = std::strtoll(text.c_str(), nullptr, 10);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  long long integer = 0;
  const bool plain = PlainInteger(text, integer);
  for (std::string_view separator : {".", ","}) {
    try {
      const std::uint32_t interval = brannoc::IntervalFromText(text, separator);
      if (plain)
        Require(interval == static_cast<std::uint32_t>(static_cast<std::uint64_t>(integer)),
                "a plain integer gives itself modulo 2^32");
    } catch (const brannoc::Exception&) {
      Require(!plain, "a plain integer is never refused");
    }
  }
  return 0;
}
