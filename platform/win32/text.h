// Texts between Windows' UTF-16 and the UTF-8 that every text of this program is in: the window's
// texts, the command line's arguments and the file names given to the system.
#pragma once

#include <string>
#include <string_view>

namespace brannoc::win32 {

// `utf8` in UTF-16. A byte sequence that is not UTF-8 becomes U+FFFD, as a name then names no
// file rather than another one.
std::wstring Wide(std::string_view utf8);
// `wide` in UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf8(std::wstring_view wide);

}  // namespace brannoc::win32
