// The window's texts between Windows' UTF-16 and the UTF-8 the core works on under Windows.
#pragma once

#include <string>
#include <string_view>

namespace brannoc::win32 {

std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

}  // namespace brannoc::win32
