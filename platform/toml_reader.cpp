/*
 * Turns text into a TOML table and takes typed values out of it, tying each refusal to a line.
 * ParseToml comes first and returns its errors as a FileError. The accessors work on the nodes of
 * the parsed table and instead throw Refused, through the Refuse overloads, when a value has the
 * wrong type or range, so their callers need a handler for it.
 */
#include "platform/toml_reader.h"

#include <algorithm>

#include "platform/toml_ascii.h"

namespace brannoc::toml_file {

std::uint32_t LineOf(const toml::source_region& where) {
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(where.begin.line));
}

std::uint32_t LineOf(const toml::node& where) {
  return LineOf(where.source());
}

void Refuse(std::uint32_t line, std::string message) {
  throw Refused{{line, std::move(message)}};
}

void Refuse(const toml::source_region& where, std::string message) {
  Refuse(LineOf(where), std::move(message));
}

void Refuse(const toml::node& where, std::string message) {
  Refuse(LineOf(where), std::move(message));
}

// Stops at the first unknown key in the table's own order, which toml++ sorts by key, so it need
// not be the topmost in the file. With `what` "[line]" and port and baud known, a key bauds gives
// "unknown key bauds ([line] takes port, baud)".
void OnlyKeys(const toml::table& table, std::string_view what,
              std::initializer_list<std::string_view> known) {
  for (auto&& [key, value] : table) {
    if (std::find(known.begin(), known.end(), key.str()) != known.end()) continue;
    std::string names;
    for (const std::string_view name : known)
      names += (names.empty() ? "" : ", ") + std::string(name);
    Refuse(key.source(), "unknown key " + std::string(key.str()) + " (" + std::string(what) +
                             " takes " + names + ")");
  }
}

std::string TextOf(const toml::node& value, std::string_view key) {
  if (const auto* text = value.as_string()) return text->get();
  Refuse(value, std::string(key) + " must be a text");
}

bool FlagOf(const toml::node& value, std::string_view key) {
  if (const auto* flag = value.as_boolean()) return flag->get();
  Refuse(value, std::string(key) + " must be true or false");
}

double NumberOf(const toml::node& value, std::string_view key) {
  if (const auto* real = value.as_floating_point()) return real->get();
  // A whole number is taken too, so 5 reads as 5.0; beyond 2^53 the conversion may round.
  if (const auto* whole = value.as_integer()) return static_cast<double>(whole->get());
  Refuse(value, std::string(key) + " must be a number");
}

std::int64_t WholeOf(const toml::node& value, std::string_view key, std::int64_t low,
                     std::int64_t high) {
  const auto* whole = value.as_integer();
  // Both bounds are allowed values, and 5.0 is refused because it is a real. Bounds 1 and 8 read
  // "from 1 to 8"; the largest int64 as `high` means no upper limit and reads "of 1 or more".
  if (!whole || whole->get() < low || whole->get() > high)
    Refuse(value, std::string(key) + " must be a whole number " +
                      (high == std::numeric_limits<std::int64_t>::max()
                           ? "of " + std::to_string(low) + " or more"
                           : "from " + std::to_string(low) + " to " + std::to_string(high)));
  return whole->get();
}

const toml::table& TableOf(const toml::node& value, std::string_view key) {
  if (const auto* table = value.as_table()) return *table;
  Refuse(value, std::string(key) + " must be a table");
}

// A missing key gives an empty list, not a refusal. The pointers lead into `table`, which must
// outlive them.
std::vector<const toml::table*> TablesOf(const toml::table& table, std::string_view key) {
  std::vector<const toml::table*> tables;
  const toml::node* node = table.get(key);
  if (!node) return tables;
  const std::string refusal = std::string(key) + " must be [[" + std::string(key) + "]] tables";
  const toml::array* array = node->as_array();
  if (!array) Refuse(*node, refusal);
  for (const toml::node& entry : *array) {
    const toml::table* element = entry.as_table();
    if (!element) Refuse(entry, refusal);
    tables.push_back(element);
  }
  return tables;
}

std::variant<toml::table, FileError> ParseToml(std::string_view text,
                                               std::string_view asciiAdvice) {
  // The clean-up keeps every byte's position, so the lines toml++ reports are also those of the
  // original text.
  auto ascii = AsciiForTomlReader(text);
  if (const auto* refused = std::get_if<NonAsciiByte>(&ascii))
    return FileError{refused->line, "a character that is not ASCII: " + std::string(asciiAdvice)};
  try {
    return toml::parse(std::get<std::string>(ascii));
  } catch (const toml::parse_error& error) {
    return FileError{LineOf(error.source()), std::string(error.description())};
  }
}

}  // namespace brannoc::toml_file
