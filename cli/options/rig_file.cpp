#include "cli/options/rig_file.h"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <optional>
#include <set>
#include <variant>

#include "cli/options/line_options.h"
#include "cli/options/option_conversions.h"
#include "platform/file_refusal.h"
#include "platform/toml_ascii.h"
#include "transmit/line_settings.h"
#include "transmit/messages.h"
#include "transmit/modbus/protocol.h"

namespace brannoc::cli {
namespace {

// A refusal on its way out of the conversion of one line.
struct Refused {
  RigError error;
};

// The line a node stands on; a place toml++ cannot tell (the end of an empty file) is line 1, so
// every refusal points somewhere in the file.
std::uint32_t LineOf(const toml::source_region& source) {
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(source.begin.line));
}

[[noreturn]] void Refuse(const toml::source_region& where, std::string message) {
  throw Refused{RigError{LineOf(where), std::move(message)}};
}

// Refuses a key's value of the wrong type: "count must be a whole number of 1 or more".
[[noreturn]] void RefuseType(const toml::node& value, std::string_view key, std::string_view what) {
  Refuse(value.source(), std::string(key) + " must be " + std::string(what));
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
               "unknown key " + std::string(key.str()) + " (a line takes " + KeyNames() + ")");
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
  const auto* text = name->as_string();
  if (text == nullptr) Refuse(name->source(), "name must be a text");
  if (text->get().empty()) Refuse(name->source(), "name " + std::string(kMustNotBeEmpty));
  return text->get();
}

// What a rig line needs beyond the rows' own rules: a port, and every, replay or rules; and those
// rules, refused where the later of two keys that cannot go together stands.
void LineChecks(const GivenKeys& given, const toml::table& table, const std::string& who) {
  if (given["port"] == nullptr) Refuse(table.source(), who + " needs a port");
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
  const auto* path = value.as_string();
  if (path == nullptr) RefuseType(value, kRules, "a text");
  if (path->get().empty())
    Refuse(value.source(), std::string(kRules) + " " + std::string(kMustNotBeEmpty));
  try {
    line.answers = std::make_shared<const AnswerFile>(LoadAnswerFile(path->get()));
  } catch (const Exception& refused) {
    Refuse(value.source(), "rules: " + refused.Message());
  }
  line.rulesFile = path->get();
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

std::variant<Rig, RigError> ParseRig(std::string_view text) {
  auto ascii = AsciiForTomlReader(text);
  if (const auto* refused = std::get_if<NonAsciiByte>(&ascii))
    return RigError{refused->line,
                    "a character that is not ASCII: names, ports and files of a rig must be ASCII"};
  toml::table document;
  try {
    document = toml::parse(std::get<std::string>(ascii));
  } catch (const toml::parse_error& error) {
    return RigError{LineOf(error.source()), std::string(error.description())};
  }
  try {
    Rig rig;
    std::set<std::string> names;
    for (auto&& [key, value] : document) {
      if (key.str() == "listen") {
        rig.listen = ListenKey(value);
        continue;
      }
      if (key.str() != "line")
        Refuse(key.source(), "unknown key " + std::string(key.str()) +
                                 " (a rig file holds listen and [[line]] tables)");
      const toml::array* lines = value.as_array();
      if (lines == nullptr) Refuse(value.source(), "line must be [[line]] tables");
      for (const toml::node& entry : *lines) {
        const toml::table* table = entry.as_table();
        if (table == nullptr) Refuse(entry.source(), "line must be [[line]] tables");
        RigLine line = ConvertLine(*table);
        if (!names.insert(line.name).second)
          Refuse(table->source(), "a second line is named " + line.name);
        rig.lines.push_back(std::move(line));
      }
    }
    if (rig.lines.empty()) return RigError{1, "the rig has no [[line]]"};
    return rig;
  } catch (const Refused& refused) {
    return refused.error;
  }
}

std::string DescribeRigError(const std::string& path, const RigError& error) {
  return FileRefusal(path, error.line, error.message);
}

}  // namespace brannoc::cli
