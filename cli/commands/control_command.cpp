#include "cli/commands/control_command.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "cli/commands/ports_command.h"
#include "cli/control/control_client.h"
#include "cli/process/exit_status.h"
#include "cli/process/json_text.h"

namespace brannoc::cli {
namespace {

// Whether a command names a line: not at all, when it likes, or always.
enum class Takes { No, Optional, Required };

// What a KEY=VALUE's value becomes in the request.
enum class ValueKind {
  Text,     // a string
  Count,    // a whole number from 0
  Integer,  // a whole number, signed
  Seconds,  // a number from 0, fractions allowed
};

struct Key {
  std::string_view name;
  ValueKind kind;
};

// A Modbus cell's keys; a pair with table= makes a get or set one of a cell.
constexpr Key kGetCell[] = {
    {"table", ValueKind::Text}, {"address", ValueKind::Count}, {"slave", ValueKind::Count}};
constexpr Key kSetCell[] = {{"table", ValueKind::Text},
                            {"address", ValueKind::Count},
                            {"value", ValueKind::Integer},
                            {"slave", ValueKind::Count}};
constexpr Key kFaultKeys[] = {{"count", ValueKind::Count}, {"seconds", ValueKind::Seconds}};
constexpr Key kUnplugKeys[] = {{"seconds", ValueKind::Seconds}};
constexpr Key kExchangesKeys[] = {{"since", ValueKind::Count}};

// A command's form on the command line: what follows its name, in order.
struct CommandForm {
  std::string_view name;
  Takes line;
  std::string_view word;  // the request key of a word after the line ("name", "fault"), or empty
  Takes wordTaken;        // Optional: taken only when it is no KEY=VALUE
  std::span<const Key> keys;
  std::span<const Key> cell;  // the keys once table= is given
  std::size_t cellRequired;   // how many of `cell` must be given, from the first
  bool namedValues;           // other NAME=VALUE pairs go into "values" (set)
  std::string_view usage;
};

constexpr CommandForm kCommands[] = {
    {"lines", Takes::No, {}, Takes::No, {}, {}, 0, false, "lines"},
    {"get",
     Takes::Required,
     "name",
     Takes::Optional,
     {},
     kGetCell,
     2,
     false,
     "get LINE [NAME | table=T address=A [slave=S]]"},
    {"set",
     Takes::Required,
     {},
     Takes::No,
     {},
     kSetCell,
     3,
     true,
     "set LINE NAME=VALUE... | set LINE table=T address=A [slave=S] value=V"},
    {"fault",
     Takes::Required,
     "fault",
     Takes::Required,
     kFaultKeys,
     {},
     0,
     false,
     "fault LINE FAULT [count=N | seconds=S]"},
    {"clear", Takes::Required, {}, Takes::No, {}, {}, 0, false, "clear LINE"},
    {"silence", Takes::Required, {}, Takes::No, {}, {}, 0, false, "silence LINE"},
    {"resume", Takes::Required, {}, Takes::No, {}, {}, 0, false, "resume LINE"},
    {"unplug",
     Takes::Required,
     {},
     Takes::No,
     kUnplugKeys,
     {},
     0,
     false,
     "unplug LINE [seconds=S]"},
    {"reset", Takes::Optional, {}, Takes::No, {}, {}, 0, false, "reset [LINE]"},
    {"mark", Takes::Required, {}, Takes::No, {}, {}, 0, false, "mark LINE"},
    {"exchanges",
     Takes::Required,
     {},
     Takes::No,
     kExchangesKeys,
     {},
     0,
     false,
     "exchanges LINE [since=MARK]"},
    {"unmatched", Takes::Optional, {}, Takes::No, {}, {}, 0, false, "unmatched [LINE]"},
};

// The commands' names: "lines, get, set, ...".
std::string CommandNames() {
  std::string names;
  for (const CommandForm& form : kCommands)
    names += (names.empty() ? "" : ", ") + std::string(form.name);
  return names;
}

const CommandForm* FormOf(std::string_view name) {
  const auto found = std::ranges::find(kCommands, name, &CommandForm::name);
  return found == std::end(kCommands) ? nullptr : &*found;
}

// A KEY=VALUE word split, or nullopt when it has no '=' or no key.
std::optional<std::pair<std::string, std::string>> PairOf(const std::string& word) {
  const std::size_t equals = word.find('=');
  if (equals == std::string::npos || equals == 0) return std::nullopt;
  return std::pair(word.substr(0, equals), word.substr(equals + 1));
}

const Key* KeyOf(std::span<const Key> keys, std::string_view name) {
  const auto found = std::ranges::find(keys, name, &Key::name);
  return found == keys.end() ? nullptr : &*found;
}

// A whole number of `text`, all of it.
template <class Number>
std::optional<Number> WholeNumber(std::string_view text) {
  Number number{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// `value` as its key's kind wants it, or nullopt when it is not one.
std::optional<nlohmann::ordered_json> Converted(ValueKind kind, const std::string& value) {
  switch (kind) {
    case ValueKind::Text:
      return nlohmann::ordered_json(value);
    case ValueKind::Count:
      if (const auto count = WholeNumber<std::uint64_t>(value)) return *count;
      return std::nullopt;
    case ValueKind::Integer:
      if (const auto integer = WholeNumber<std::int64_t>(value)) return *integer;
      return std::nullopt;
    case ValueKind::Seconds: {
      if (const auto whole = WholeNumber<std::uint64_t>(value)) return *whole;
      double seconds = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (error != std::errc() || end != value.data() + value.size() || !std::isfinite(seconds) ||
          seconds < 0)
        return std::nullopt;
      return seconds;
    }
  }
  return std::nullopt;
}

// What a kind of value is called in a refusal.
std::string_view KindWords(ValueKind kind) {
  switch (kind) {
    case ValueKind::Text:
      return "a text";
    case ValueKind::Count:
      return "a whole number from 0";
    case ValueKind::Integer:
      return "a whole number";
    case ValueKind::Seconds:
      return "a number of seconds from 0, such as 0.5";
  }
  return "a value";
}

// The words after the command and its line and word: KEY=VALUE pairs put into `request`.
std::optional<std::string> AddPairs(const CommandForm& form, std::span<const std::string> words,
                                    nlohmann::ordered_json& request) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& word : words) {
    auto pair = PairOf(word);
    if (!pair) return "'" + word + "' is not KEY=VALUE";
    if (std::ranges::find(pairs, pair->first, &std::pair<std::string, std::string>::first) !=
        pairs.end())
      return "'" + pair->first + "' is given twice";
    pairs.push_back(*std::move(pair));
  }
  const bool cell =
      !form.cell.empty() &&
      std::ranges::find(pairs, "table", &std::pair<std::string, std::string>::first) != pairs.end();
  const std::span<const Key> keys = cell ? form.cell : form.keys;
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  for (const auto& [name, value] : pairs) {
    const Key* key = KeyOf(keys, name);
    if (key == nullptr && form.namedValues && !cell) {
      values[name] = value;
      continue;
    }
    if (key == nullptr) return std::string(form.name) + " takes no " + name + "=";
    std::optional<nlohmann::ordered_json> converted = Converted(key->kind, value);
    if (!converted)
      return std::string(name)
          .append("=")
          .append(value)
          .append(": ")
          .append(name)
          .append(" takes ")
          .append(KindWords(key->kind));
    request[name] = *std::move(converted);
  }
  if (cell) {
    for (const Key& key : form.cell.first(form.cellRequired))
      if (!request.contains(key.name)) return "a cell needs " + std::string(key.name) + "=";
  } else if (form.namedValues) {
    if (values.empty()) return std::string(form.name) + " needs NAME=VALUE pairs or a cell";
    request["values"] = std::move(values);
  }
  return std::nullopt;
}

// A text for people of a value in an answer: strings as they are, anything else as JSON.
std::string ValueText(const nlohmann::ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : JsonText(value);
}

// Whether every member of `item` is a plain value: an object that fits a table's row.
bool Flat(const nlohmann::ordered_json& item) {
  return item.is_object() &&
         std::ranges::none_of(item, [](const auto& value) { return value.is_structured(); });
}

// A list for people: a table with a header when every item is a flat object with the first's
// names, otherwise an item a line.
std::string ListText(const nlohmann::ordered_json& list) {
  const bool table = !list.empty() && std::ranges::all_of(list, [&](const auto& item) {
    return Flat(item) && item.size() == list.front().size();
  });
  if (!table) {
    std::string text;
    for (const auto& item : list) text += "  " + ValueText(item) + "\n";
    return text;
  }
  std::vector<std::vector<std::string>> rows(1);
  for (const auto& [name, value] : list.front().items()) rows[0].push_back(name);
  for (const auto& item : list) {
    std::vector<std::string>& row = rows.emplace_back();
    for (const std::string& name : rows[0])
      row.push_back(item.contains(name) ? ValueText(item[name]) : "-");
  }
  return Columns(rows);
}

}  // namespace

CLI::App* AddControlCommand(CLI::App& app, ControlOptions& options) {
  CLI::App* control = app.add_subcommand(
      "control", "Ask a running bench over its control socket: one command, its answer printed.");
  control->add_option("path", options.path, "The run's control socket")->required();
  control
      ->add_option("command", options.words,
                   "COMMAND [LINE] [NAME | FAULT] [KEY=VALUE...]; commands: " + CommandNames())
      ->required();
  control->add_flag("--json", options.json, "Print the answer as one JSON object, for machines");
  std::string forms = "Commands:\n";
  for (const CommandForm& form : kCommands) forms += "  " + std::string(form.usage) + "\n";
  control->footer(forms +
                  "Exit status: 0 done, 1 the run refused it or could not be reached, 2 the "
                  "command was malformed.");
  return control;
}

std::variant<nlohmann::ordered_json, std::string> ControlRequest(
    const std::vector<std::string>& words) {
  if (words.empty()) return "name a command: " + CommandNames();
  const CommandForm* form = FormOf(words[0]);
  if (form == nullptr)
    return "'" + words[0] + "' is no command; the commands are " + CommandNames();
  const auto refused = [form](const std::string& why) {
    return why + "; " + std::string(form->usage);
  };
  nlohmann::ordered_json request{{"command", form->name}};
  std::size_t next = 1;
  // Whether the next word stands in a place of its own: it is no KEY=VALUE, or, where the place
  // may hold one ("fault late=200ms"), none of the command's keys.
  const auto placed = [&](bool mayHoldEquals) {
    if (next >= words.size()) return false;
    const auto pair = PairOf(words[next]);
    return !pair || (mayHoldEquals && !KeyOf(form->keys, pair->first));
  };
  if (form->line != Takes::No) {
    if (placed(false))
      request["line"] = words[next++];
    else if (form->line == Takes::Required)
      return refused(std::string(form->name) + " needs a line");
  }
  if (!form->word.empty()) {
    if (placed(form->wordTaken == Takes::Required))
      request[form->word] = words[next++];
    else if (form->wordTaken == Takes::Required)
      return refused(std::string(form->name) + " needs a " + std::string(form->word));
  }
  if (auto why = AddPairs(*form, std::span(words).subspan(next), request)) return refused(*why);
  return request;
}

std::string ReadableAnswer(const nlohmann::ordered_json& answer) {
  if (!answer.value("ok", false))
    return answer.value("kind", std::string("refused")) + ": " +
           ValueText(answer.value("error", nlohmann::ordered_json("no reason given"))) + "\n";
  std::string text;
  for (const auto& [name, value] : answer.items()) {
    if (name == "ok" || name == "id") continue;
    if (value.is_object()) {
      text += name + ":\n";
      for (const auto& [inner, innerValue] : value.items())
        text += "  " + inner + ": " + ValueText(innerValue) + "\n";
    } else if (value.is_array()) {
      text += name + ":\n" + ListText(value);
    } else {
      text += name + ": " + ValueText(value) + "\n";
    }
  }
  return text.empty() ? "ok\n" : text;
}

int ControlExitStatus(const nlohmann::ordered_json& answer) {
  if (answer.value("ok", false)) return kAllSent;
  return answer.value("kind", std::string()) == "malformed" ? kUsageError : kSomeFailed;
}

int RunControlCommand(const ControlOptions& options, std::ostream& out, std::ostream& err) {
  std::variant<nlohmann::ordered_json, std::string> request = ControlRequest(options.words);
  if (auto* refused = std::get_if<std::string>(&request)) {
    err << "brannoc-cli control: " << *refused << "\n";
    return kUsageError;
  }
  std::variant<nlohmann::ordered_json, AskFailure> answered =
      AskControl(options.path, std::get<nlohmann::ordered_json>(request), kControlPatience);
  if (auto* failed = std::get_if<AskFailure>(&answered)) {
    err << "brannoc-cli control: " << DescribeAskFailure(*failed) << "\n";
    return kSomeFailed;
  }
  const nlohmann::ordered_json& answer = std::get<nlohmann::ordered_json>(answered);
  const int status = ControlExitStatus(answer);
  if (options.json)
    out << JsonText(answer) << "\n";
  else
    (status == kAllSent ? out : err) << ReadableAnswer(answer);
  return status;
}

}  // namespace brannoc::cli
