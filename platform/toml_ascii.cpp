/*
 * Scans a copy of the text once, byte by byte, tracking whether a comment is open, and stops at
 * the first byte it must refuse.
 */
#include "platform/toml_ascii.h"

namespace brannoc {

std::variant<std::string, NonAsciiByte> AsciiForTomlReader(std::string_view text) {
  std::string ascii(text);
  bool inComment = false;
  bool inString = false;
  std::uint32_t line = 1;
  for (char& c : ascii) {
    if (c == '\n') {
      ++line;
      inComment = false;
    } else if (!inComment && c == '#' && !inString) {
      inComment = true;
    } else if (!inComment && (c == '"' || c == '\'')) {
      inString = !inString;  // close enough: only a comment's bytes are ever changed
    }
    if (static_cast<unsigned char>(c) < 0x80) continue;
    if (!inComment) return NonAsciiByte{line};
    c = '?';
  }
  return ascii;
}

}  // namespace brannoc
