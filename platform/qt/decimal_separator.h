// The decimal separator of the user's locale, which the interval conversion reads numbers with.
#pragma once

#include <QString>
#include <functional>
#include <string>

namespace brannoc {

// The first character of the locale's decimal symbol in the local 8-bit encoding ("." when the
// symbol cannot be read). Read when the application object is created and again whenever a
// QEvent::LocaleChange reaches the application (the system announcing a change of its settings).
const std::string& DecimalSeparator();

// Test seam: where the locale's decimal symbol comes from. An empty source restores the system
// locale. Takes effect at the next reading.
void SetDecimalSymbolSource(std::function<QString()> source);

}  // namespace brannoc
