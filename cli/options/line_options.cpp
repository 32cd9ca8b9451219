/*
 * Keeps the options of a sending line in one table and does the rest by walking it: adding flags
 * to a command, checking which options need or exclude each other, and converting the values. The
 * given values sit in a vector with one slot per row, so a row's index ties a value to its option,
 * whether it came from the command line or a rig file. ConvertLineOptions checks the combination
 * first, then applies the rows in table order, and last lets a replay's capture supply the baud
 * rate and frame that were not given.
 */
#include "cli/options/line_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "brannoc/documents.h"
#include "cli/options/option_conversions.h"
#include "cli/replay/capture.h"
#include "platform/serial/port_names.h"
#include "transmit/messages.h"
#include "transmit/template/message_size.h"

namespace brannoc::cli {
namespace {

using std::chrono::milliseconds;

// The text of a value given as one (every value of the command line; a rig file's strings).
const std::string& TextOf(const GivenValue& value) {
  // The value must hold a string: std::get throws std::bad_variant_access for any other type.
  return std::get<std::string>(value);
}

// A number given as a text (the command line's) or as a number (a rig file's); nullopt for a text
// that is no number.
std::optional<double> NumberOf(const GivenValue& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return static_cast<double>(*integer);
  if (const auto* real = std::get_if<double>(&value)) return *real;
  const std::string& text = TextOf(value);
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  // The test for an empty text is needed because strtod then stops where it began, which is also
  // the end. "2.5x" stops early and is refused. "inf" gets through, so limits are up to the
  // caller.
  if (text.empty() || end != text.c_str() + text.size() || std::isnan(number)) return std::nullopt;
  return number;
}

// A whole number given as a text or an integer; nullopt for anything else.
std::optional<std::int64_t> WholeOf(const GivenValue& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
  const std::string& text = TextOf(value);
  std::int64_t number = 0;
  // from_chars takes no leading blank or plus sign: "12" gives 12, "12.0" stops at the point and
  // is refused, and a number beyond 64 bits reports an error.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// The sample messages' names, for the help and a refusal: "Dravel, Vesk, ...".
std::string MessageNames() {
  std::string names;
  for (const SampleMessage& message : SampleMessages())
    names += (names.empty() ? "" : ", ") + std::string(message.name);
  return names;
}

// The fields of a row are its key, flags, type name, default text, kind, help, the keys it needs,
// the keys it excludes, and its conversion. Order matters: rows are applied from top to bottom,
// and "speed" and "loop" write into the object that "replay" creates, so they must stay below it.
// An exclusion is written in one of the two rows only, which is enough because FirstBrokenRule
// visits every given row.
const std::vector<LineOption>& Rows() {
  static const std::vector<LineOption> rows = {
      {"port",
       "-p,--port",
       "PORT",
       "",
       ValueKind::Text,
       "1 to 9 or COM1 to COM9 (on Linux the device BRANNOC_COM<n> names, else /dev/ttyS<n-1>), "
       "or a device path",
       {},
       {},
       [](LineOptionValues& converted, const GivenValue& value, const std::string& name) {
         converted.values.line.portName = PortName(WindowPortText(TextOf(value), name));
         converted.values.mapping = serial::ResolvePortName(converted.values.line.portName);
       }},
      {"virtual",
       "--virtual",
       "NAME",
       "",
       ValueKind::Name,
       "In place of a port, a virtual line: a pseudo-terminal made for the run whose far end the "
       "software under test opens as NAME in the run's folder (--virtual-dir)",
       {},
       {"port"},
       [](LineOptionValues& converted, const GivenValue& value, const std::string& name) {
         const std::string& text = TextOf(value);
         // The name becomes an entry in the run's folder: a slash would lead out of it, "." and
         // ".." are folders already, and the ending ".owner" belongs to the records kept beside
         // the names.
         if (text.empty() || text == "." || text == ".." || text == "control" ||
             text.find_first_of("/\\") != std::string::npos || text.ends_with(".owner"))
           throw UsageError(name + " \"" + text +
                            "\": give a plain file name (not control, no slashes, not ending in "
                            ".owner)");
         converted.virtualLine = text;
         converted.values.line.portName = text;
       }},
      {"baud",
       "-b,--baud",
       "BAUD",
       "9600, or the capture's",
       ValueKind::TextOrInteger,
       "Baud rate",
       {},
       {},
       [](LineOptionValues& converted, const GivenValue& value, const std::string& name) {
         // A rig file may give the rate as an integer, which is checked as a number; a text goes
         // through BaudOption instead. Both end in the same field.
         if (const auto* rate = std::get_if<std::int64_t>(&value)) {
           auto checked = CheckBaud(*rate);
           if (const auto* refused = std::get_if<SettingRefusal>(&checked))
             throw UsageError(name + " " + refused->text);
           converted.values.line.baudRate = std::get<std::int32_t>(checked);
           return;
         }
         converted.values.line.baudRate = BaudOption(name, TextOf(value));
       }},
      {"frame",
       "-f,--frame",
       "FRAME",
       "8N1, or the capture's",
       ValueKind::Text,
       "Data bits 5 to 8, parity N, O, E, M or S, stop bits 1 or 2",
       {},
       {},
       [](LineOptionValues& converted, const GivenValue& value, const std::string& name) {
         converted.values.line.frame = FrameOption(name, TextOf(value));
       }},
      {"message",
       "-m,--message",
       "NAME",
       "Dravel",
       ValueKind::Text,
       "Sample message, any case: " + MessageNames(),
       {},
       {},
       [](LineOptionValues& converted, const GivenValue& value, const std::string& name) {
         // Letter case is ignored, so "vesk" finds Vesk; a negative index means that no name
         // matched.
         converted.values.format = MessageFormatIndex(TextOf(value));
         if (converted.values.format < 0)
           throw UsageError(name + " " + TextOf(value) + ": no sample message is named so (give " +
                            MessageNames() + ")");
       }},
      {"file",
       "--file",
       "PATH",
       "",
       ValueKind::Name,
       "Send the file's first " + std::to_string(MaxMessageSize) +
           " bytes instead, read again at every tick",
       {},
       {"message"},
       [](LineOptionValues& converted, const GivenValue& value, const std::string&) {
         // Special takes the place of a sample message's index. The "message" row cannot have set
         // one as well, since the two exclude each other.
         converted.values.format = Special;
         converted.values.file = TextOf(value);
       }},
      {"template",
       "-t,--template",
       "FILE",
       "",
       ValueKind::Name,
       std::string("Fill the message template FILE at every tick instead (the language: ") +
           docs::kTemplatesManual + docs::kBeside + ")",
       {},
       {"message", "file"},
       [](LineOptionValues& converted, const GivenValue& value, const std::string& name) {
         converted.values.templateFile = TextOf(value);
         // The refusal from LoadTemplate names the file but not the option, so the option's name
         // is put in front here.
         try {
           converted.values.messageTemplate = LoadTemplate(converted.values.templateFile);
         } catch (const UsageError& refused) {
           throw UsageError(name + ": " + refused.Message());
         }
       }},
      {"replay",
       "--replay",
       "CAPTURE",
       "",
       ValueKind::Name,
       "Send the messages of a capture (what monitor --json or --capture wrote) instead, each at "
       "its recorded offset from the first",
       {},
       {"message", "file", "template"},
       [](LineOptionValues& converted, const GivenValue& value, const std::string&) {
         // Creates the object that "speed" and "loop" fill in. Only the path is kept for now;
         // CheckReplayCapture checks the file once all rows are applied.
         converted.replay.emplace();
         converted.replay->path = TextOf(value);
       }},
      {"speed",
       "--speed",
       "F",
       "",
       ValueKind::Number,
       "With a replay, play the gaps F times as fast: 0.1 to 100",
       {"replay"},
       {},
       [](LineOptionValues& converted, const GivenValue& value, const std::string& name) {
         const std::optional<double> speed = NumberOf(value);
         // Written as a negated range so that a NaN, which a value given as a double can be, is
         // refused too: every comparison with it is false.
         if (!speed || !(*speed >= Replay::kSlowest && *speed <= Replay::kFastest))
           throw UsageError(name + " must be a number from 0.1 to 100");
         // The replay object exists here because this row needs "replay" and stands below it.
         converted.replay->speed = *speed;
       }},
      {"loop",
       "--loop",
       "",
       "",
       ValueKind::Flag,
       "With a replay, start again after the last message, the capture's first gap later",
       {"replay"},
       {},
       [](LineOptionValues& converted, const GivenValue& value, const std::string&) {
         // The command line can only give true. A false from elsewhere turns looping off but still
         // counts as given, so it needs a replay all the same.
         converted.replay->loop = std::get<bool>(value);
       }},
      {"fault",
       "--fault",
       "FAULT",
       "",
       ValueKind::Text,
       "With a template, spoil every Nth message: checksum/every=N or truncate=K/every=N",
       {"template"},
       {},
       [](LineOptionValues& converted, const GivenValue& value, const std::string& name) {
         converted.values.fault = ParseFaultText(TextOf(value), name);
       }},
      {"every",
       "-e,--every",
       "INTERVAL",
       "",
       ValueKind::TextOrInteger,
       "1s, 5s, or milliseconds as the window's interval box takes them (\".\" as decimal "
       "separator)",
       {},
       {"replay"},
       [](LineOptionValues& converted, const GivenValue& value, const std::string& name) {
         const auto* integer = std::get_if<std::int64_t>(&value);
         converted.interval = milliseconds(integer ? EveryInterval(*integer, name)
                                                   : EveryInterval(TextOf(value), name));
       }},
      {"count",
       "-n,--count",
       "N",
       "",
       ValueKind::WholeNumber,
       "End once N ticks have fallen due (skipped included)",
       {"every", "replay"},
       {},
       [](LineOptionValues& converted, const GivenValue& value, const std::string& name) {
         const std::optional<std::int64_t> count = WholeOf(value);
         // The test comes before the cast to unsigned, where -1 would turn into an enormous count.
         if (!count || *count < 1) throw UsageError(name + " must be a whole number of 1 or more");
         converted.count = static_cast<std::uint64_t>(*count);
       }},
      {"hold",
       "--hold",
       "",
       "",
       ValueKind::Flag,
       "Keep the port open, locked and set up from the first tick to the end of the run",
       {},
       {},
       [](LineOptionValues& converted, const GivenValue& value, const std::string&) {
         converted.values.controls.hold = std::get<bool>(value);
       }},
      {"dtr",
       "--dtr",
       "on|off",
       "on",
       ValueKind::Text,
       "DTR raised (on) or held low (off) while the port is open",
       {},
       {},
       [](LineOptionValues& converted, const GivenValue& value, const std::string& name) {
         converted.values.controls.dtrRaised = ModemLineRaised(name, TextOf(value));
       }},
      {"rts",
       "--rts",
       "on|off",
       "on",
       ValueKind::Text,
       "RTS raised (on) or held low (off) while the port is open",
       {},
       {},
       [](LineOptionValues& converted, const GivenValue& value, const std::string& name) {
         converted.values.controls.rtsRaised = ModemLineRaised(name, TextOf(value));
       }},
      {"byte_gap",
       "--byte-gap",
       "MS",
       "",
       ValueKind::Amount,
       "Send a byte at a time, each drained, with at least MS milliseconds (fractions allowed) "
       "between one byte's end and the next one's start",
       {},
       {},
       [](LineOptionValues& converted, const GivenValue& value, const std::string& name) {
         // A text has its own ByteGap reading. What remains is an integer or a double, for which
         // NumberOf always has a value, so the dereference below holds.
         if (const auto* text = std::get_if<std::string>(&value)) {
           converted.values.controls.byteGap = ByteGap(*text, name);
           return;
         }
         converted.values.controls.byteGap = ByteGap(*NumberOf(value), name);
       }},
  };
  return rows;
}

// Returns what follows the last comma: "-p,--port" gives "--port", and "--virtual" comes back
// whole. The long form must therefore stand last in a row's flags.
std::string LongFlag(std::string_view flags) {
  const std::size_t comma = flags.rfind(',');
  return std::string(comma == std::string_view::npos ? flags : flags.substr(comma + 1));
}

// A key that is in no row counts as not given.
bool Given(const GivenOptions& given, std::string_view key) {
  const std::optional<std::size_t> row = RowOfKey(key);
  return row && given[*row].has_value();
}

}  // namespace

// The span views a function-local static, so it stays valid after the call.
std::span<const LineOption> LineOptions() {
  return Rows();
}

// Keys are compared exactly, case included. Several callers dereference the result untested, so a
// key named in a row's needs or excludes must be the key of some row.
std::optional<std::size_t> RowOfKey(std::string_view key) {
  const auto row = std::ranges::find(Rows(), key, &LineOption::key);
  if (row == Rows().end()) return std::nullopt;
  return static_cast<std::size_t>(row - Rows().begin());
}

// Lets a refusal use the words of whoever gave the option: "--baud" on the command line, "baud" in
// a rig file. `row` must be a valid index.
std::string OptionName(std::size_t row, Giver giver) {
  const LineOption& option = Rows()[row];
  return giver == Giver::CommandLine ? LongFlag(option.flags) : std::string(option.key);
}

// One empty slot per row; code that takes GivenOptions indexes it by row and relies on this size.
GivenOptions NoOptionsGiven() {
  return GivenOptions(Rows().size());
}

// The callbacks hold `given` by reference and run during the parse, so it must outlive the parse
// and keep its size. Whatever it held before is dropped. An option in `leftOut` gets no flag but
// keeps its empty slot, so the row numbers still match.
void AddLineOptions(CLI::App& command, GivenOptions& given,
                    std::span<const std::string_view> leftOut) {
  given = NoOptionsGiven();
  for (std::size_t row = 0; row < Rows().size(); ++row) {
    const LineOption& option = Rows()[row];
    if (std::ranges::find(leftOut, option.key) != leftOut.end()) continue;
    const std::string flags(option.flags);
    CLI::Option* added = nullptr;
    if (option.kind == ValueKind::Flag) {
      // The number of times the flag appears is ignored: once or three times, the slot is true.
      added = command.add_flag_function(
          flags, [&given, row](std::int64_t) { given[row] = true; }, option.help);
    } else {
      // The text is stored unread. Conversion waits for ApplyOption, so that the rules between
      // options are checked before any value is.
      added = command.add_option_function<std::string>(
          flags, [&given, row](const std::string& text) { given[row] = text; }, option.help);
      added->type_name(std::string(option.typeName));
    }
    // The default appears in the help only. The slot stays empty, which is how CheckReplayCapture
    // can tell that a capture may supply the value.
    if (!option.defaultText.empty())
      added->description(option.help + " (default " + std::string(option.defaultText) + ")");
  }
}

// get_option throws when the command has no such flag, so this must follow AddLineOptions and
// cannot be used for an option that was left out.
void AppendToHelp(CLI::App& command, const std::string& flag, std::string_view meaning) {
  CLI::Option* option = command.get_option(flag);
  option->description(option->get_description() + "; " + std::string(meaning));
}

// One name gives "X needs A", two give "X needs A or B", three give "X needs A, B or C": the last
// one is joined by "or", those between by a comma.
std::string NeedsWords(const std::string& name, const std::vector<std::string>& needed) {
  std::string words = name + " needs ";
  for (std::size_t i = 0; i < needed.size(); ++i)
    words += (i == 0 ? "" : i + 1 == needed.size() ? " or " : ", ") + needed[i];
  return words;
}

std::string ExcludesWords(const std::string& name, const std::string& other) {
  return name + " and " + other + " cannot go together: give one of them";
}

// Stops at the first broken rule in row order, testing a row's needs before its exclusions. One of
// the needed keys is enough, and one excluded key is too many. With --every, --count and --replay
// given, the need of --count is met, and the clash reported is the one between --every and
// --replay.
std::optional<BrokenRule> FirstBrokenRule(const GivenOptions& given, Giver giver) {
  for (std::size_t row = 0; row < Rows().size(); ++row) {
    if (!given[row]) continue;
    const LineOption& option = Rows()[row];
    const std::string name = OptionName(row, giver);
    if (!option.needs.empty() && std::ranges::none_of(option.needs, [&](std::string_view key) {
          return Given(given, key);
        })) {
      std::vector<std::string> needed;
      for (std::string_view key : option.needs) needed.push_back(OptionName(*RowOfKey(key), giver));
      // A missing need has no second option to point at, so that field stays empty; a clash below
      // fills it with the other row.
      return BrokenRule{row, std::nullopt, NeedsWords(name, needed)};
    }
    for (std::string_view key : option.excludes) {
      if (!Given(given, key)) continue;
      const std::size_t other = *RowOfKey(key);
      return BrokenRule{row, other, ExcludesWords(name, OptionName(other, giver))};
    }
  }
  return std::nullopt;
}

void ApplyOption(std::size_t row, const GivenValue& value, LineOptionValues& converted,
                 Giver giver) {
  const LineOption& option = Rows()[row];
  const std::string name = OptionName(row, giver);
  // An empty text names nothing and is no number: refused alike, never taken as "not given".
  const auto* text = std::get_if<std::string>(&value);
  // Rows of kind Text are let through, which leaves an empty text to their own conversion.
  if (text && text->empty() && option.kind != ValueKind::Text)
    throw UsageError(name + " " + std::string(kMustNotBeEmpty));
  option.apply(converted, value, name);
}

// Must run after the rows are applied, since it needs the replay's path and settles the line's
// final settings. A given option wins over the capture: with a capture recorded at 19200, --baud
// 9600 stays 9600, and without --baud the line takes 19200. A capture that records no rate leaves
// the default standing.
void CheckReplayCapture(LineOptionValues& converted, const GivenOptions& given) {
  if (!converted.replay) return;
  auto checked = CheckCaptureFile(converted.replay->path);
  if (const auto* refused = std::get_if<CaptureError>(&checked))
    throw UsageError(DescribeCaptureError(converted.replay->path, *refused));
  converted.replay->facts = std::get<CaptureFacts>(std::move(checked));
  const CaptureSettings& recorded = converted.replay->facts.settings;
  LineSettings& line = converted.values.line;
  if (!Given(given, "baud")) line.baudRate = recorded.baud.value_or(line.baudRate);
  if (!Given(given, "frame")) line.frame = recorded.frame.value_or(line.frame);
}

// The rules are checked before any conversion because some conversions rely on them: "speed" would
// write into a replay that does not exist. The first problem found is thrown as a UsageError and
// the rest go unreported.
LineOptionValues ConvertLineOptions(const GivenOptions& given, Giver giver) {
  if (const std::optional<BrokenRule> broken = FirstBrokenRule(given, giver))
    throw UsageError(broken->words);
  // Only the case of neither is left to catch here; both together already broke the exclusion in
  // the "virtual" row.
  if (!Given(given, "port") && !Given(given, "virtual"))
    throw UsageError(NeedsWords(
        "a line", {OptionName(*RowOfKey("port"), giver), OptionName(*RowOfKey("virtual"), giver)}));
  LineOptionValues converted;
  for (std::size_t row = 0; row < Rows().size(); ++row)
    if (given[row]) ApplyOption(row, *given[row], converted, giver);
  CheckReplayCapture(converted, given);
  return converted;
}

}  // namespace brannoc::cli
