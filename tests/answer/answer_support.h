// Helpers for the answering tests: rules that must parse.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "transmit/answer/rules.h"

namespace brannoc::answer::test {

// The rules of the TOML `text`; a refusal fails the test and gives rules with no rule.
inline Rules MustParseRules(std::string_view text) {
  auto parsed = ParseRules(text, "rules.toml");
  if (const auto* error = std::get_if<FileError>(&parsed)) {
    ADD_FAILURE() << "rules refused: " << FileRefusal("rules.toml", *error) << "\n" << text;
    return Rules{};
  }
  return std::get<Rules>(std::move(parsed));
}

}  // namespace brannoc::answer::test
