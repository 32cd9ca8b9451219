// The file an answering line answers by: text rules (brannoc-rules(7)), or a Modbus declaration
// (brannoc-modbus(7)), told apart by the declaration's top-level `protocol` key.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "transmit/answer/rules.h"
#include "transmit/modbus/declaration.h"

namespace brannoc::cli {

struct AnswerFile {
  std::string path;
  std::string text;  // as read: the same text is the same file
  std::variant<answer::Rules, modbus::LineDeclaration> contents;

  const answer::Rules* Rules() const { return std::get_if<answer::Rules>(&contents); }
  const modbus::LineDeclaration* Modbus() const {
    return std::get_if<modbus::LineDeclaration>(&contents);
  }
};

// Reads the file at `path` as whichever of the two it is. Throws UsageError with the file's own
// refusal: "FILE:LINE: why".
AnswerFile LoadAnswerFile(const std::string& path);

// Why a line that answers by `file` cannot also tick, as `asked` ("--every", "rules") asks it to: a
// Modbus line answers only. nullopt for text rules.
std::optional<std::string> AnswersOnly(const AnswerFile& file, const std::string& asked);

}  // namespace brannoc::cli
