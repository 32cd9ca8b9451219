// The text a TOML file may hand to the reader of Debian 12 (toml++ 3.3.0): ASCII only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace brannoc {

// Where the first non-ASCII byte outside a comment stands: its line, from 1.
struct NonAsciiByte {
  std::uint32_t line = 1;
};

// The text as the TOML reader may see it. The reader, asked whether a character such as U+00E9 or
// U+FEBF is white space, reaches a place its tables mark unreachable, which is undefined
// behaviour; it asks that of characters wherever it looks for white space, in malformed text even
// inside what would be a string. So comments lose their non-ASCII bytes (each becomes '?', which
// changes no value and no line), and any other non-ASCII byte is refused with its line.
std::variant<std::string, NonAsciiByte> AsciiForTomlReader(std::string_view text);

}  // namespace brannoc
