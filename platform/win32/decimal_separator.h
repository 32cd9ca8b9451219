// The decimal separator of the user's locale, which the interval conversion reads numbers with.
#pragma once

#include <string>

namespace brannoc::win32 {

// The first character of the user's decimal symbol, in UTF-8 ("." when it cannot be read). The
// window reads it at start and again at WM_SETTINGCHANGE.
std::string ReadDecimalSeparator();

}  // namespace brannoc::win32
