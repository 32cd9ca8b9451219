#include "cli/options/rig_file.h"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <optional>
#include <set>
#include <variant>

#include "cli/options/option_conversions.h"
#include "platform/toml_ascii.h"
#include "transmit/line_settings.h"
#include "transmit/messages.h"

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

// A key's text. Numbers are taken as their decimal text for the keys that are numbers in the
// window's boxes (baud, every), so that `baud = 9600` and `baud = "9600"` mean the same.
std::string Text(std::string_view key, const toml::node& value, bool numberToo) {
  if (const auto* text = value.as_string()) return text->get();
  if (numberToo)
    if (const auto* number = value.as_integer()) return std::to_string(number->get());
  Refuse(value.source(),
         std::string(key) + " must be " + (numberToo ? "a number or a text" : "a text"));
}

// A number as a decimal text that reads back as the same double: 2.5 gives "2.5".
std::string DecimalText(double number) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", number);
  return text;
}

// A key's text that names something, so cannot be empty.
std::string NonEmptyText(std::string_view key, const toml::node& value) {
  std::string text = Text(key, value, false);
  if (text.empty()) Refuse(value.source(), std::string(key) + " " + std::string(kMustNotBeEmpty));
  return text;
}

// Runs a conversion of the window's; what it throws becomes a refusal at `where`.
template <class Convert>
auto Converted(const toml::node& where, std::string_view key, Convert convert) {
  try {
    return convert();
  } catch (const Exception& refused) {
    Refuse(where.source(), std::string(key) + ": " + refused.Message());
  }
}

// How a key's value is read.
enum class ValueKind {
  Text,          // a TOML string
  Name,          // a TOML string that names something, so cannot be empty
  NumberOrText,  // a string, or an integer taken as its decimal text (the window's number boxes)
  WholeNumber,   // an integer of 1 or more
  Flag,          // true or false
  Amount,        // a float, an integer or a text, as a decimal text (a float keeps its fraction)
  Number,        // a float or an integer
};

// A key's value as its kind reads it: a text (Text, NumberOrText, Amount), a count or a flag.
using KeyValue = std::variant<std::string, std::uint64_t, bool, double>;

// One key a [[line]] takes: its name, how its value is read, and how that value applies to the
// line (`at` is where it stands, for refusals). Keys apply in the table's order, after the checks
// that span several keys (LineChecks).
struct LineKey {
  std::string_view name;
  ValueKind kind;
  void (*apply)(RigLine& line, const toml::node& at, const KeyValue& value);
};

const std::string& TextOf(const KeyValue& value) {
  return std::get<std::string>(value);
}

// The keys of a [[line]]. "name" comes first: the other refusals name the line by it.
const LineKey kLineKeys[] = {
    {"name", ValueKind::Name,
     [](RigLine& line, const toml::node&, const KeyValue& value) { line.name = TextOf(value); }},
    {"port", ValueKind::Text,
     [](RigLine& line, const toml::node& at, const KeyValue& value) {
       line.texts.port = Converted(at, "port", [&] { return WindowPortText(TextOf(value)); });
     }},
    // A replay takes the capture's baud and frame (CheckReplay) unless the line gives its own.
    {"replay", ValueKind::Text,
     [](RigLine& line, const toml::node&, const KeyValue& value) {
       line.replay.emplace();
       line.replay->path = TextOf(value);
     }},
    {"speed", ValueKind::Number,
     [](RigLine& line, const toml::node& at, const KeyValue& value) {
       const double speed = std::get<double>(value);
       if (!(speed >= Replay::kSlowest && speed <= Replay::kFastest))
         Refuse(at.source(), "speed must be a number from 0.1 to 100");
       line.replay->speed = speed;
     }},
    {"loop", ValueKind::Flag,
     [](RigLine& line, const toml::node&, const KeyValue& value) {
       line.replay->loop = std::get<bool>(value);
     }},
    {"baud", ValueKind::NumberOrText,
     [](RigLine& line, const toml::node&, const KeyValue& value) {
       line.texts.baud = TextOf(value);
     }},
    {"frame", ValueKind::Text,
     [](RigLine& line, const toml::node&, const KeyValue& value) {
       line.texts.frame = TextOf(value);
     }},
    {"message", ValueKind::Text,
     [](RigLine& line, const toml::node& at, const KeyValue& value) {
       line.texts.format = MessageFormatIndex(TextOf(value));
       if (line.texts.format < 0)
         Refuse(at.source(), "no sample message is named " + TextOf(value));
     }},
    {"file", ValueKind::Name,
     [](RigLine& line, const toml::node&, const KeyValue& value) {
       line.texts.format = Special;
       line.texts.file = TextOf(value);
     }},
    {"template", ValueKind::Name,
     [](RigLine& line, const toml::node& at, const KeyValue& value) {
       line.texts.templateFile = TextOf(value);
       line.texts.messageTemplate = Converted(
           at, "template", [&] { return std::optional(LoadTemplate(line.texts.templateFile)); });
     }},
    {"fault", ValueKind::Text,
     [](RigLine& line, const toml::node& at, const KeyValue& value) {
       line.texts.fault = Converted(at, "fault", [&] { return ParseFaultText(TextOf(value)); });
     }},
    {"every", ValueKind::NumberOrText,
     [](RigLine& line, const toml::node& at, const KeyValue& value) {
       line.interval = std::chrono::milliseconds(
           Converted(at, "every", [&] { return EveryInterval(TextOf(value)); }));
     }},
    {"count", ValueKind::WholeNumber,
     [](RigLine& line, const toml::node&, const KeyValue& value) {
       line.count = std::get<std::uint64_t>(value);
     }},
    {"hold", ValueKind::Flag,
     [](RigLine& line, const toml::node&, const KeyValue& value) {
       line.texts.controls.hold = std::get<bool>(value);
     }},
    {"dtr", ValueKind::Text,
     [](RigLine& line, const toml::node& at, const KeyValue& value) {
       line.texts.controls.dtrRaised =
           Converted(at, "dtr", [&] { return ModemLineRaised("--dtr", TextOf(value)); });
     }},
    {"rts", ValueKind::Text,
     [](RigLine& line, const toml::node& at, const KeyValue& value) {
       line.texts.controls.rtsRaised =
           Converted(at, "rts", [&] { return ModemLineRaised("--rts", TextOf(value)); });
     }},
    {"byte_gap", ValueKind::Amount,
     [](RigLine& line, const toml::node& at, const KeyValue& value) {
       line.texts.controls.byteGap =
           Converted(at, "byte_gap", [&] { return ByteGap(TextOf(value)); });
     }},
};

// "name, port, ..., count": every key of the table.
std::string KeyNames() {
  std::string names;
  for (const LineKey& key : kLineKeys) names += (names.empty() ? "" : ", ") + std::string(key.name);
  return names;
}

KeyValue ReadValue(const LineKey& key, const toml::node& value) {
  switch (key.kind) {
    case ValueKind::Text:
      return Text(key.name, value, false);
    case ValueKind::Name:
      return NonEmptyText(key.name, value);
    case ValueKind::NumberOrText:
      return Text(key.name, value, true);
    case ValueKind::Amount:
      // A gap may be a fraction of a millisecond, so a TOML float is taken too.
      if (const auto* fraction = value.as_floating_point()) return DecimalText(fraction->get());
      return Text(key.name, value, true);
    case ValueKind::Flag:
      if (const auto* flag = value.as_boolean()) return flag->get();
      Refuse(value.source(), std::string(key.name) + " must be true or false");
    case ValueKind::Number:
      if (const std::optional<double> number = value.value<double>()) return *number;
      Refuse(value.source(), std::string(key.name) + " must be a number");
    case ValueKind::WholeNumber:
      break;
  }
  const auto* number = value.as_integer();
  if (number == nullptr || number->get() < 1)
    Refuse(value.source(), std::string(key.name) + " must be a whole number of 1 or more");
  return static_cast<std::uint64_t>(number->get());
}

// The keys a [[line]] gave, each with its value's node, in the table's order.
class GivenKeys {
 public:
  // Refuses a key the table does not have.
  explicit GivenKeys(const toml::table& table) {
    for (auto&& [key, value] : table) {
      const auto row = std::ranges::find(kLineKeys, key.str(), &LineKey::name);
      if (row == std::end(kLineKeys))
        Refuse(key.source(),
               "unknown key " + std::string(key.str()) + " (a line takes " + KeyNames() + ")");
      nodes_[static_cast<std::size_t>(row - std::begin(kLineKeys))] = &value;
    }
  }

  // The node of `name`, nullptr when the line does not give it.
  const toml::node* operator[](std::string_view name) const {
    const auto row = std::ranges::find(kLineKeys, name, &LineKey::name);
    return nodes_[static_cast<std::size_t>(row - std::begin(kLineKeys))];
  }

  // Applies each key given to `line`, in the table's order.
  void ApplyTo(RigLine& line) const {
    for (std::size_t i = 0; i < std::size(kLineKeys); ++i)
      if (nodes_[i] != nullptr)
        kLineKeys[i].apply(line, *nodes_[i], ReadValue(kLineKeys[i], *nodes_[i]));
  }

 private:
  std::array<const toml::node*, std::size(kLineKeys)> nodes_{};
};

// The checks that span several keys: what every line needs, one source of its message, a fault
// only with a template. `who` names the line.
void LineChecks(const GivenKeys& given, const toml::table& table, const std::string& who) {
  if (given["port"] == nullptr) Refuse(table.source(), who + " needs a port");
  const toml::node* every = given["every"];
  const toml::node* replay = given["replay"];
  if (every == nullptr && replay == nullptr)
    Refuse(table.source(), who + " needs every (its interval), or replay");
  if (every != nullptr && replay != nullptr)
    Refuse(every->source(), who + " replays a capture at its own timing: it takes no every");
  for (const toml::node* needsReplay : {given["speed"], given["loop"]})
    if (needsReplay != nullptr && replay == nullptr)
      Refuse(needsReplay->source(), who + " has speed or loop but no replay");
  // Two sources of the message: refused where the second one stands.
  const toml::node* second = nullptr;
  int sources = 0;
  for (const toml::node* source : {given["message"], given["file"], given["template"], replay}) {
    if (source == nullptr) continue;
    if (++sources == 2 || (second && LineOf(source->source()) > LineOf(second->source())))
      second = source;
  }
  if (sources > 1)
    Refuse(second->source(), who +
                                 " has more than one of message, file, template and replay "
                                 "(both given): give one");
  if (given["fault"] != nullptr && given["template"] == nullptr)
    Refuse(given["fault"]->source(), who + " has a fault but no template to put it in");
}

// Reads a replaying line's capture through, refused at its replay key with the capture's own file
// and line; the line takes the capture's baud and frame where it gives none of its own.
void CheckReplay(RigLine& line, const GivenKeys& given) {
  if (!line.replay) return;
  auto checked = CheckCaptureFile(line.replay->path);
  if (const auto* refused = std::get_if<CaptureError>(&checked))
    Refuse(given["replay"]->source(),
           "replay: " + DescribeCaptureError(line.replay->path, *refused));
  line.replay->facts = std::get<CaptureFacts>(checked);
  const CaptureSettings& recorded = line.replay->facts.settings;
  if (given["baud"] == nullptr) line.texts.baud = recorded.baud.value_or(line.texts.baud);
  if (given["frame"] == nullptr) line.texts.frame = recorded.frame.value_or(line.texts.frame);
}

// Refuses baud and frame texts the window's conversion refuses, at the key that is wrong.
void CheckLineSettings(const RigLine& line, const GivenKeys& given, const toml::table& table) {
  try {
    ParseLineSettings(line.texts.port, line.texts.baud, line.texts.frame);
  } catch (const Exception& refused) {
    // The order the window reads its controls: the baud text first, then the frame code. Which
    // of the two refused: the baud text alone tells.
    const toml::node* culprit = given["baud"] != nullptr    ? given["baud"]
                                : given["frame"] != nullptr ? given["frame"]
                                                            : &table;
    try {
      ParseLineSettings(line.texts.port, line.texts.baud, kDefaultFrameText);
      if (given["frame"] != nullptr) culprit = given["frame"];
    } catch (const Exception&) {
    }
    Refuse(culprit->source(), refused.Message());
  }
}

RigLine ConvertLine(const toml::table& table) {
  const GivenKeys given(table);
  if (given["name"] == nullptr) Refuse(table.source(), "a line needs a name");
  RigLine line;
  line.fileLine = LineOf(table.source());
  kLineKeys[0].apply(line, *given["name"], ReadValue(kLineKeys[0], *given["name"]));
  LineChecks(given, table, "line " + line.name);
  given.ApplyTo(line);
  CheckReplay(line, given);
  CheckLineSettings(line, given, table);
  return line;
}

// The top-level key `listen`: where the rig's status server listens, as --listen takes it (a
// number alone is a port).
ListenAddress ListenKey(const toml::node& value) {
  const std::string text = Text("listen", value, true);
  auto address = ParseListenAddress(text);
  if (const auto* refused = std::get_if<ListenTextError>(&address))
    Refuse(value.source(), "listen: " + DescribeListenTextError(text, *refused));
  return std::get<ListenAddress>(address);
}

}  // namespace

Schedule RigLine::MakeSchedule(std::optional<std::chrono::steady_clock::time_point> start) const {
  Schedule schedule;
  schedule.start = start;
  schedule.interval = interval;
  schedule.count = count;
  schedule.replay = replay;
  return schedule;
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
  std::string text = path;
  if (error.line > 0) {
    text += ':';
    text += std::to_string(error.line);
  }
  text += ": ";
  text += WithFullStop(error.message);
  return text;
}

}  // namespace brannoc::cli
