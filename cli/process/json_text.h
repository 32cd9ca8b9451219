// The one way the program writes JSON and metric labels: bytes that are not UTF-8 (a device path
// or a process name from the system, a name from a rig file) become U+FFFD, and nothing throws.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace brannoc::cli {

// `json` on one line (or indented by `indent` spaces a level), every string in valid UTF-8: what
// is not UTF-8 is replaced by U+FFFD. Raises nothing but std::bad_alloc.
template <class Json>
std::string JsonText(const Json& json, int indent = -1) {
  return json.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// `text` with what is not UTF-8 replaced by U+FFFD, exactly as JsonText replaces it inside a
// string: for texts that go out in another form, such as metric labels.
inline std::string ValidUtf8(std::string_view text) {
  // The string as JSON writes it (repaired, escaped), read back: the escapes undone, the repair
  // kept.
  return nlohmann::json::parse(JsonText(nlohmann::json(std::string(text)))).get<std::string>();
}

}  // namespace brannoc::cli
