#include "cli/options/answer_file.h"

#include "cli/options/option_conversions.h"
#include "platform/file_text.h"
#include "transmit/modbus/declaration_file.h"

namespace brannoc::cli {

AnswerFile LoadAnswerFile(const std::string& path) {
  const FileText file = ReadTextFile(path);
  if (file.bytes && modbus::DeclaresProtocol(*file.bytes)) {
    auto parsed = modbus::ParseDeclaration(*file.bytes);
    if (const auto* refused = std::get_if<modbus::DeclarationError>(&parsed))
      throw UsageError(modbus::DescribeDeclarationError(path, *refused));
    return {path, *file.bytes, std::get<modbus::LineDeclaration>(std::move(parsed))};
  }
  // Text rules, or a file that could not be read, which the rules' reader words.
  auto loaded = answer::LoadRulesFile(path);
  if (const auto* refused = std::get_if<answer::RulesError>(&loaded))
    throw UsageError(answer::FormatRulesError(*refused));
  auto& rules = std::get<answer::Rules>(loaded);
  std::string text = rules.text;
  return {path, std::move(text), std::move(rules)};
}

std::optional<std::string> AnswersOnly(const AnswerFile& file, const std::string& asked) {
  if (!file.Modbus()) return std::nullopt;
  return asked + ": a Modbus line (" + file.path + ") answers only: give it no every and no replay";
}

}  // namespace brannoc::cli
