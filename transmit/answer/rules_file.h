// Rules from a TOML document already parsed (toml_file::ParseToml), for a reader that parses a
// file once and then tells what kind it is. ParseRules (rules.h) parses and converts in one.
#pragma once

#include <toml++/toml.h>

#include <string>
#include <string_view>
#include <variant>

#include "platform/file_refusal.h"
#include "transmit/answer/rules.h"

namespace brannoc::answer {

// What a refusal of a character that is not ASCII advises in a rules file.
inline constexpr std::string_view kAsciiAdvice = "write bytes above 0x7F as \\xHH";

// The rules `document` holds, `source` naming them in Rules::source; the first thing refused, at
// its line, otherwise.
std::variant<Rules, FileError> RulesOf(const toml::table& document, const std::string& source);

}  // namespace brannoc::answer
