#include <string.h>
#include <wchar.h>

#include <iterator>

#include "platform/errno_text.h"
#include "platform/win32/text.h"

namespace brannoc {

// Through the wide call, so that the words come as UTF-8 whatever the ANSI code page.
std::string ErrnoText(int error) {
  wchar_t buffer[256] = {};
  if (::_wcserror_s(buffer, std::size(buffer), error) != 0 || buffer[0] == L'\0')
    return "error " + std::to_string(error);
  return win32::Utf8(buffer);
}

}  // namespace brannoc
