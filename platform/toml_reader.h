// Reading a TOML file (toml++, header-only) into the program's values, refusing what is wrong at
// its line with the reason: the helpers every file kind's reader converts with (rules files, Modbus
// declarations, rig files). A conversion calls them freely; the first refusal ends it and
// ReadToml returns it as a FileError.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/file_refusal.h"

namespace brannoc::toml_file {

// A refusal on its way out of a conversion, to ReadToml.
struct Refused {
  FileError error;
};

// The line a node or place stands on; a place toml++ cannot tell (the end of an empty file) is
// line 1, so that every refusal points somewhere in the file.
std::uint32_t LineOf(const toml::source_region& where);
std::uint32_t LineOf(const toml::node& where);

[[noreturn]] void Refuse(std::uint32_t line, std::string message);
[[noreturn]] void Refuse(const toml::source_region& where, std::string message);
[[noreturn]] void Refuse(const toml::node& where, std::string message);

// Refuses, at the key, the first key of `table` not in `known`: "unknown key X (WHAT takes a, b)".
void OnlyKeys(const toml::table& table, std::string_view what,
              std::initializer_list<std::string_view> known);

// The value of `key` as a text; refused "KEY must be a text" otherwise.
std::string TextOf(const toml::node& value, std::string_view key);
// As a flag: "KEY must be true or false".
bool FlagOf(const toml::node& value, std::string_view key);
// As a number, whole or not: "KEY must be a number".
double NumberOf(const toml::node& value, std::string_view key);
// As a whole number from `low` to `high`: "KEY must be a whole number of LOW or more" when `high`
// is the largest there is, "... from LOW to HIGH" otherwise.
std::int64_t WholeOf(const toml::node& value, std::string_view key, std::int64_t low,
                     std::int64_t high = std::numeric_limits<std::int64_t>::max());
// As a table: "KEY must be a table".
const toml::table& TableOf(const toml::node& value, std::string_view key);
// The tables of `key` in `table`, written [[KEY]]; none when it is absent, refused "KEY must be
// [[KEY]] tables" when it is something else.
std::vector<const toml::table*> TablesOf(const toml::table& table, std::string_view key);

// Parses `text` as TOML and hands the document to `convert`, which returns the file's value and
// refuses through the functions above. Non-ASCII text (AsciiForTomlReader) is refused at its line
// with "a character that is not ASCII: " and `asciiAdvice`; a syntax error at its line with the
// reader's own words.
std::variant<toml::table, FileError> ParseToml(std::string_view text, std::string_view asciiAdvice);

template <class Convert>
auto ReadToml(std::string_view text, std::string_view asciiAdvice, Convert convert)
    -> std::variant<decltype(convert(std::declval<const toml::table&>())), FileError> {
  auto parsed = ParseToml(text, asciiAdvice);
  if (auto* refused = std::get_if<FileError>(&parsed)) return std::move(*refused);
  try {
    return convert(std::get<toml::table>(parsed));
  } catch (const Refused& refused) {
    return refused.error;
  }
}

}  // namespace brannoc::toml_file
