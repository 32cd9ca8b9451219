/*
 * Reads an answer file and turns it into text rules or a Modbus declaration. Contents parses the
 * TOML once and lets the document itself decide which reader gets it; LoadAnswerFile turns a
 * refusal at any step into a UsageError that names the path, and keeps the text beside the result.
 */
#include "cli/options/answer_file.h"

#include "cli/options/option_conversions.h"
#include "platform/file_text.h"
#include "platform/toml_reader.h"
#include "transmit/answer/rules_file.h"
#include "transmit/modbus/declaration_toml.h"

namespace brannoc::cli {

namespace {

// The file's contents, told apart by its `protocol` key, or what it refuses.
std::variant<answer::Rules, modbus::LineDeclaration, FileError> Contents(const std::string& path,
                                                                         std::string_view text) {
  // The text is not yet known as either: one that cannot be parsed is refused as rules are.
  auto parsed = toml_file::ParseToml(text, answer::kAsciiAdvice);
  if (auto* refused = std::get_if<FileError>(&parsed)) return std::move(*refused);
  const toml::table& document = std::get<toml::table>(parsed);
  if (modbus::DeclaresProtocol(document)) {
    auto declaration = modbus::DeclarationOf(document);
    if (auto* refused = std::get_if<FileError>(&declaration)) return std::move(*refused);
    return std::get<modbus::LineDeclaration>(std::move(declaration));
  }
  // Whatever does not declare a protocol is read as rules, so its mistakes are reported as
  // mistakes in rules.
  auto rules = answer::RulesOf(document, path);
  if (auto* refused = std::get_if<FileError>(&rules)) return std::move(*refused);
  return std::get<answer::Rules>(std::move(rules));
}

}  // namespace

AnswerFile LoadAnswerFile(const std::string& path) {
  FileText file = ReadTextFile(path);
  if (!file.bytes)
    throw UsageError(FileRefusal(path, 0, "cannot read the rules file: " + file.error));
  // Contents only views the bytes, so it has to run before they are moved into the result.
  auto contents = Contents(path, *file.bytes);
  if (const auto* refused = std::get_if<FileError>(&contents))
    throw UsageError(FileRefusal(path, *refused));
  // The empty Rules is a placeholder that one of the branches below replaces. FileError was thrown
  // above, so what is not rules there must be a declaration.
  AnswerFile answers{path, std::move(*file.bytes), answer::Rules{}};
  if (auto* rules = std::get_if<answer::Rules>(&contents))
    answers.contents = std::move(*rules);
  else
    answers.contents = std::get<modbus::LineDeclaration>(std::move(contents));
  return answers;
}

std::optional<std::string> AnswersOnly(const AnswerFile& file, const std::string& asked) {
  if (!file.Modbus()) return std::nullopt;
  return asked + ": a Modbus line (" + file.path + ") answers only: give it no every and no replay";
}

}  // namespace brannoc::cli
