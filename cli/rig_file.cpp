#include "cli/rig_file.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

#include "cli/option_texts.h"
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

// The replay key with its speed and loop, when given: the capture read through, refused at the
// replay key with the capture's own file and line.
Replay ConvertReplay(const toml::node& replay, const toml::node* speed, const toml::node* loop) {
  Replay converted;
  converted.path = Text("replay", replay, false);
  if (speed != nullptr) {
    const std::optional<double> value = speed->value<double>();
    if (!value || !(*value >= Replay::kSlowest && *value <= Replay::kFastest))
      Refuse(speed->source(), "speed must be a number from 0.1 to 100");
    converted.speed = *value;
  }
  if (loop != nullptr) {
    const auto* flag = loop->as_boolean();
    if (flag == nullptr) Refuse(loop->source(), "loop must be true or false");
    converted.loop = flag->get();
  }
  auto checked = CheckCaptureFile(converted.path);
  if (const auto* refused = std::get_if<CaptureError>(&checked))
    Refuse(replay.source(), "replay: " + DescribeCaptureError(converted.path, *refused));
  converted.facts = std::get<CaptureFacts>(checked);
  return converted;
}

RigLine ConvertLine(const toml::table& table) {
  RigLine line;
  line.fileLine = LineOf(table.source());
  const toml::node* port = nullptr;
  const toml::node* baud = nullptr;
  const toml::node* frame = nullptr;
  const toml::node* message = nullptr;
  const toml::node* file = nullptr;
  const toml::node* messageTemplate = nullptr;
  const toml::node* fault = nullptr;
  const toml::node* every = nullptr;
  const toml::node* replay = nullptr;
  const toml::node* speed = nullptr;
  const toml::node* loop = nullptr;
  bool named = false;
  for (auto&& [key, value] : table) {
    const std::string_view k = key.str();
    if (k == "name") {
      line.name = NonEmptyText(k, value);
      named = true;
    } else if (k == "port") {
      port = &value;
    } else if (k == "baud") {
      baud = &value;
    } else if (k == "frame") {
      frame = &value;
    } else if (k == "message") {
      message = &value;
    } else if (k == "file") {
      file = &value;
    } else if (k == "template") {
      messageTemplate = &value;
    } else if (k == "fault") {
      fault = &value;
    } else if (k == "every") {
      every = &value;
    } else if (k == "replay") {
      replay = &value;
    } else if (k == "speed") {
      speed = &value;
    } else if (k == "loop") {
      loop = &value;
    } else if (k == "hold") {
      const auto* flag = value.as_boolean();
      if (flag == nullptr) Refuse(value.source(), "hold must be true or false");
      line.texts.controls.hold = flag->get();
    } else if (k == "dtr") {
      const std::string text = Text(k, value, false);
      line.texts.controls.dtrRaised =
          Converted(value, k, [&] { return ModemLineRaised("--dtr", text); });
    } else if (k == "rts") {
      const std::string text = Text(k, value, false);
      line.texts.controls.rtsRaised =
          Converted(value, k, [&] { return ModemLineRaised("--rts", text); });
    } else if (k == "byte_gap") {
      // A gap may be a fraction of a millisecond, so a TOML float is taken too.
      const auto* fraction = value.as_floating_point();
      const std::string text = fraction ? DecimalText(fraction->get()) : Text(k, value, true);
      line.texts.controls.byteGap = Converted(value, k, [&] { return ByteGap(text); });
    } else if (k == "count") {
      const auto* number = value.as_integer();
      if (number == nullptr || number->get() < 1)
        Refuse(value.source(), "count must be a whole number of 1 or more");
      line.count = static_cast<std::uint64_t>(number->get());
    } else {
      Refuse(key.source(), "unknown key " + std::string(k) +
                               " (a line takes name, port, baud, frame, message, file or template, "
                               "fault, every, count, hold, dtr, rts, byte_gap, replay, speed, "
                               "loop)");
    }
  }
  const std::string who = named ? "line " + line.name : "a line";
  if (!named) Refuse(table.source(), "a line needs a name");
  if (port == nullptr) Refuse(table.source(), who + " needs a port");
  if (every == nullptr && replay == nullptr)
    Refuse(table.source(), who + " needs every (its interval), or replay");
  if (every != nullptr && replay != nullptr)
    Refuse(every->source(), who + " replays a capture at its own timing: it takes no every");
  for (const toml::node* needsReplay : {speed, loop})
    if (needsReplay != nullptr && replay == nullptr)
      Refuse(needsReplay->source(), who + " has speed or loop but no replay");
  // Two sources of the message: refused where the second one stands.
  const toml::node* second = nullptr;
  int sources = 0;
  for (const toml::node* source : {message, file, messageTemplate, replay}) {
    if (source == nullptr) continue;
    if (++sources == 2 || (second && LineOf(source->source()) > LineOf(second->source())))
      second = source;
  }
  if (sources > 1)
    Refuse(second->source(), who +
                                 " has more than one of message, file, template and replay "
                                 "(both given): give one");
  if (fault != nullptr && messageTemplate == nullptr)
    Refuse(fault->source(), who + " has a fault but no template to put it in");

  line.texts.port =
      Converted(*port, "port", [&] { return WindowPortText(Text("port", *port, false)); });
  if (replay != nullptr) {
    line.replay = ConvertReplay(*replay, speed, loop);
    const CaptureSettings& recorded = line.replay->facts.settings;
    line.texts.baud = recorded.baud.value_or(line.texts.baud);
    line.texts.frame = recorded.frame.value_or(line.texts.frame);
  }
  if (baud != nullptr) line.texts.baud = Text("baud", *baud, true);
  if (frame != nullptr) line.texts.frame = Text("frame", *frame, false);
  // The order the window reads its controls: the baud text first, then the frame code.
  const toml::node& settingsAt = baud != nullptr ? *baud : frame != nullptr ? *frame : table;
  try {
    ParseLineSettings(line.texts.port, line.texts.baud, line.texts.frame);
  } catch (const Exception& refused) {
    // Which of the two refused: the baud text alone tells.
    const toml::node* culprit = &settingsAt;
    try {
      ParseLineSettings(line.texts.port, line.texts.baud, "8N1");
      if (frame != nullptr) culprit = frame;
    } catch (const Exception&) {
    }
    Refuse(culprit->source(), refused.Message());
  }
  if (messageTemplate != nullptr) {
    line.texts.templateFile = NonEmptyText("template", *messageTemplate);
    line.texts.messageTemplate = Converted(*messageTemplate, "template", [&] {
      return std::optional(LoadTemplate(line.texts.templateFile));
    });
    if (fault != nullptr) {
      const std::string faultText = Text("fault", *fault, false);
      line.texts.fault = Converted(*fault, "fault", [&] { return ParseFaultText(faultText); });
    }
  } else if (file != nullptr) {
    line.texts.format = Special;
    line.texts.file = NonEmptyText("file", *file);
  } else if (message != nullptr) {
    const std::string name = Text("message", *message, false);
    line.texts.format = MessageFormatIndex(name);
    if (line.texts.format < 0) Refuse(message->source(), "no sample message is named " + name);
  }
  if (every != nullptr) {
    const std::string everyText = Text("every", *every, true);
    line.interval = std::chrono::milliseconds(
        Converted(*every, "every", [&] { return EveryInterval(everyText); }));
  }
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

bool RigLine::SameAs(const RigLine& o) const {
  // A template file edited since is read anew: its text decides, not its name alone.
  const auto templateText = [](const RigLine& line) {
    return line.texts.messageTemplate ? line.texts.messageTemplate->Source() : std::string();
  };
  return name == o.name && texts.port == o.texts.port && texts.baud == o.texts.baud &&
         texts.frame == o.texts.frame && texts.format == o.texts.format &&
         texts.file == o.texts.file && texts.templateFile == o.texts.templateFile &&
         templateText(*this) == templateText(o) && texts.fault.kind == o.texts.fault.kind &&
         texts.fault.every == o.texts.fault.every && texts.fault.bytes == o.texts.fault.bytes &&
         texts.controls == o.texts.controls && interval == o.interval && count == o.count &&
         replay.has_value() == o.replay.has_value() &&
         (!replay || (replay->path == o.replay->path && replay->speed == o.replay->speed &&
                      replay->loop == o.replay->loop));
}

Schedule RigLine::MakeSchedule(std::optional<std::chrono::steady_clock::time_point> start) const {
  Schedule schedule;
  schedule.start = start;
  schedule.interval = interval;
  schedule.count = count;
  schedule.replay = replay;
  return schedule;
}

namespace {

// The text as the TOML reader may see it: ASCII only. The reader of Debian 12 (toml++ 3.3.0),
// asked whether a character such as U+00E9 or U+FEBF is white space, reaches a place its tables
// mark unreachable, which is undefined behaviour; it asks that of characters wherever it looks
// for white space, in malformed text even inside what would be a string. So comments lose their
// non-ASCII bytes (each becomes '?', which changes no value and no line), and any other non-ASCII
// byte is refused with its line: names, ports, files and templates of a rig are ASCII.
std::variant<std::string, RigError> AsciiForTheReader(std::string_view text) {
  std::string ascii(text);
  bool inComment = false;
  bool inString = false;
  std::uint32_t line = 1;
  for (char& c : ascii) {
    if (c == '\n') {
      ++line;
      inComment = false;
    } else if (!inComment && c == '#' && !inString) {
      inComment = true;
    } else if (!inComment && (c == '"' || c == '\'')) {
      inString = !inString;  // close enough: only a comment's bytes are ever changed
    }
    if (static_cast<unsigned char>(c) < 0x80) continue;
    if (!inComment)
      return RigError{line,
                      "a character that is not ASCII: names, ports and files of a rig must "
                      "be ASCII"};
    c = '?';
  }
  return ascii;
}

}  // namespace

std::variant<Rig, RigError> ParseRig(std::string_view text) {
  auto ascii = AsciiForTheReader(text);
  if (const auto* refused = std::get_if<RigError>(&ascii)) return *refused;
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
  if (error.line > 0) text += ":" + std::to_string(error.line);
  return text + ": " + WithFullStop(error.message);
}

}  // namespace brannoc::cli
