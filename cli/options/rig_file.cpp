#include "cli/options/rig_file.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <optional>
#include <set>
#include <variant>

#include "cli/options/line_options.h"
#include "cli/options/option_conversions.h"
#include "platform/toml_reader.h"
#include "transmit/line_settings.h"
#include "transmit/messages.h"
#include "transmit/modbus/protocol.h"

namespace brannoc::cli {
namespace {

using toml_file::LineOf;
using toml_file::Refuse;

// Refuses a key's value of the wrong type: "count must be a whole number of 1 or more".
[[noreturn]] void RefuseType(const toml::node& value, std::string_view key, std::string_view what) {
  Refuse(value, std::string(key) + " must be " + std::string(what));
}

// The value of a line's key as its row's kind takes it from TOML; refused at the value otherwise.
GivenValue ReadValue(ValueKind kind, std::string_view key, const toml::node& value) {
  const auto* text = value.as_string();
  const auto* integer = value.as_integer();
  switch (kind) {
    case ValueKind::Text:
    case ValueKind::Name:
      if (text) return text->get();
      RefuseType(value, key, "a text");
    case ValueKind::TextOrInteger:
      if (text) return text->get();
      if (integer) return integer->get();
      RefuseType(value, key, "a number or a text");
    case ValueKind::WholeNumber:
      if (integer) return integer->get();
      RefuseType(value, key, "a whole number of 1 or more");
    case ValueKind::Flag:
      if (const auto* flag = value.as_boolean()) return flag->get();
      RefuseType(value, key, "true or false");
    case ValueKind::Amount:
      if (text) return text->get();
      [[fallthrough]];
    case ValueKind::Number:
      if (integer) return integer->get();
      if (const auto* fraction = value.as_floating_point()) return fraction->get();
      RefuseType(value, key, kind == ValueKind::Amount ? "a number or a text" : "a number");
  }
  RefuseType(value, key, "a value");
}

// The keys of a [[line]] that are no rows: they are read apart.
constexpr std::string_view kName = "name";
constexpr std::string_view kRules = "rules";

// "name, port, ..., byte_gap, rules": every key a line takes.
std::string KeyNames() {
  std::string names(kName);
  for (const LineOption& option : LineOptions()) names += ", " + std::string(option.key);
  return names + ", " + std::string(kRules);
}

// The rows that say what a line that answers sends on its ticks, which it only has with an every.
constexpr std::string_view kTicking[] = {"message", "file", "template"};

// The keys of a [[line]] besides its name, read by row, each with its node.
struct GivenKeys {
  GivenOptions values = NoOptionsGiven();
  std::vector<const toml::node*> nodes = std::vector<const toml::node*>(LineOptions().size());

  // Refuses a key no row has.
  explicit GivenKeys(const toml::table& table) {
    for (auto&& [key, value] : table) {
      if (key.str() == kName || key.str() == kRules) continue;
      const std::optional<std::size_t> row = RowOfKey(key.str());
      if (!row)
        Refuse(key.source(),
               "unknown key " + std::string(key.str()) + " (a [[line]] takes " + KeyNames() + ")");
      values[*row] = ReadValue(LineOptions()[*row].kind, key.str(), value);
      nodes[*row] = &value;
    }
  }

  const toml::node* operator[](std::string_view key) const { return nodes[*RowOfKey(key)]; }
};

// The line's name, which the other refusals name the line by.
std::string LineName(const toml::table& table) {
  const toml::node* name = table.get("name");
  if (name == nullptr) Refuse(table.source(), "a line needs a name");
  std::string text = toml_file::TextOf(*name, kName);
  if (text.empty()) Refuse(*name, "name " + std::string(kMustNotBeEmpty));
  return text;
}

// What a rig line needs beyond the rows' own rules: a port, and every, replay or rules; and those
// rules, refused where the later of two keys that cannot go together stands.
void LineChecks(const GivenKeys& given, const toml::table& table, const std::string& who) {
  if (given["port"] == nullptr && given["virtual"] == nullptr)
    Refuse(table.source(), who + " needs a port or virtual (a virtual line's name)");
  const toml::node* rules = table.get(kRules);
  if (given["every"] == nullptr && given["replay"] == nullptr && rules == nullptr)
    Refuse(table.source(), who + " needs every (its interval), replay, or rules");
  if (rules != nullptr) {
    for (std::string_view key : kTicking)
      if (const toml::node* ticking = given[key]; ticking != nullptr && given["every"] == nullptr)
        Refuse(ticking->source(), who + ": " + NeedsWords(std::string(key), {"every"}));
  }
  const std::optional<BrokenRule> broken = FirstBrokenRule(given.values, Giver::RigFile);
  if (!broken) return;
  const toml::node* at = given.nodes[broken->row];
  if (broken->other) {
    const toml::node* other = given.nodes[*broken->other];
    if (LineOf(other->source()) > LineOf(at->source())) at = other;
  }
  Refuse(at->source(), who + ": " + broken->words);
}

// Reads the rules file the `rules` key names into `line`; refused at the key with the file's own
// refusal.
void ReadRules(const toml::node& value, RigLine& line) {
  const std::string path = toml_file::TextOf(value, kRules);
  if (path.empty()) Refuse(value, std::string(kRules) + " " + std::string(kMustNotBeEmpty));
  try {
    line.answers = std::make_shared<const AnswerFile>(LoadAnswerFile(path));
  } catch (const Exception& refused) {
    Refuse(value, "rules: " + refused.Message());
  }
  line.rulesFile = path;
  line.rulesText = line.answers->text;
  if (line.interval || line.replay)
    if (const auto refusal = AnswersOnly(*line.answers, "rules")) Refuse(value.source(), *refusal);
  if (const auto why =
          line.answers->Modbus() ? modbus::RtuFrameRefusal(line.values.line.frame) : std::nullopt)
    Refuse(value.source(), "rules: a Modbus line (" + line.rulesFile + ") at frame " +
                               FrameName(line.values.line) + " " + *why);
  // The port is held for the run, as an answering line's always is.
  line.values.controls.hold = true;
}

RigLine ConvertLine(const toml::table& table) {
  const GivenKeys given(table);
  RigLine line;
  line.name = LineName(table);
  line.fileLine = LineOf(table.source());
  LineChecks(given, table, "line " + line.name);
  for (std::size_t row = 0; row < LineOptions().size(); ++row) {
    if (!given.values[row]) continue;
    try {
      ApplyOption(row, *given.values[row], line, Giver::RigFile);
    } catch (const Exception& refused) {
      Refuse(given.nodes[row]->source(), refused.Message());
    }
  }
  try {
    CheckReplayCapture(line, given.values);
  } catch (const Exception& refused) {
    Refuse(given["replay"]->source(), "replay: " + refused.Message());
  }
  if (const toml::node* rules = table.get(kRules)) ReadRules(*rules, line);
  return line;
}

// The top-level key `listen`: where the rig's status server listens, as --listen takes it (a
// number alone is a port).
ListenAddress ListenKey(const toml::node& value) {
  const GivenValue given = ReadValue(ValueKind::TextOrInteger, "listen", value);
  const std::string text = std::holds_alternative<std::string>(given)
                               ? std::get<std::string>(given)
                               : std::to_string(std::get<std::int64_t>(given));
  auto address = ParseListenAddress(text);
  if (const auto* refused = std::get_if<ListenTextError>(&address))
    Refuse(value.source(), "listen: " + DescribeListenTextError(text, *refused));
  return std::get<ListenAddress>(address);
}

}  // namespace

Schedule RigLine::MakeSchedule(std::optional<std::chrono::steady_clock::time_point> start) const {
  Schedule schedule;
  schedule.start = start;
  if (interval) schedule.interval = *interval;
  schedule.count = count;
  schedule.replay = replay;
  return schedule;
}

bool RigLine::SameButRules(const RigLine& other) const {
  if (!answers || !other.answers || rulesText == other.rulesText ||
      (answers->Modbus() == nullptr) != (other.answers->Modbus() == nullptr))
    return false;
  LineConfig withOurRules = other;
  withOurRules.rulesText = rulesText;
  return static_cast<const LineConfig&>(*this) == withOurRules;
}

std::optional<Schedule> RigLine::AnsweringTicks() const {
  if (!interval && !replay) return std::nullopt;
  return MakeSchedule();
}

std::variant<Rig, FileError> ParseRig(std::string_view text) {
  return toml_file::ReadToml(
      text, "names, ports and files of a rig must be ASCII", [](const toml::table& document) {
        toml_file::OnlyKeys(document, "a rig file", {"listen", "control", "line"});
        Rig rig;
        if (const toml::node* listen = document.get("listen")) rig.listen = ListenKey(*listen);
        if (const toml::node* control = document.get("control")) {
          rig.control = toml_file::TextOf(*control, "control");
          if (rig.control->empty()) Refuse(*control, "control " + std::string(kMustNotBeEmpty));
        }
        std::set<std::string> names;
        std::set<std::string> virtualNames;
        for (const toml::table* table : toml_file::TablesOf(document, "line")) {
          RigLine line = ConvertLine(*table);
          if (!names.insert(line.name).second)
            Refuse(*table, "a second line is named " + line.name);
          if (line.virtualLine && !virtualNames.insert(*line.virtualLine).second)
            Refuse(*table, "a second line has the virtual line " + *line.virtualLine);
          rig.lines.push_back(std::move(line));
        }
        if (rig.lines.empty()) Refuse(1, "the rig has no [[line]]");
        return rig;
      });
}

}  // namespace brannoc::cli
