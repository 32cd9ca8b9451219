// A declaration from a TOML document already parsed (toml_file::ParseToml), for a reader that
// parses a file once and then tells what kind it is. ParseDeclaration (declaration_file.h) parses
// and converts in one.
#pragma once

#include <toml++/toml.h>

#include <string_view>
#include <variant>

#include "platform/file_refusal.h"
#include "transmit/modbus/declaration.h"

namespace brannoc::modbus {

// What a refusal of a character that is not ASCII advises in a declaration.
inline constexpr std::string_view kAsciiAdvice = "write names and sources in ASCII";

// Whether `document` is meant as a Modbus declaration: it has a top-level `protocol` key
// (DeclarationOf then says whether it is a good one), as opposed to an answering line's text rules.
inline bool DeclaresProtocol(const toml::table& document) {
  return document.contains("protocol");
}

// The declaration `document` holds, or the first thing refused, at its line.
std::variant<LineDeclaration, FileError> DeclarationOf(const toml::table& document);

}  // namespace brannoc::modbus
