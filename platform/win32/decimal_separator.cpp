#include "platform/win32/decimal_separator.h"

#include <windows.h>

#include "platform/win32/text.h"

namespace brannoc::win32 {

std::string ReadDecimalSeparator() {
  wchar_t symbol[8] = {};  // LOCALE_SDECIMAL allows up to four characters
  if (::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SDECIMAL, symbol, 8) <= 1) return ".";
  // The first character, a surrogate pair included.
  const std::size_t length = IS_HIGH_SURROGATE(symbol[0]) && symbol[1] ? 2 : 1;
  return Utf8(std::wstring_view(symbol, length));
}

}  // namespace brannoc::win32
