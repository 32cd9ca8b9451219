// Reading a rules file (TOML, with toml++ in its header-only form) into Rules, refusing what is
// wrong at its line with the reason.
#include "transmit/answer/rules_file.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <sstream>

#include "platform/file_text.h"
#include "platform/toml_reader.h"
#include "transmit/answer/rules.h"
#include "transmit/template/reply_fault_file.h"

namespace brannoc::answer {

namespace {

using toml_file::LineOf;
using toml_file::OnlyKeys;
using toml_file::Refuse;
using toml_file::TableOf;

// A key's value as a text; numbers and flags also as their TOML text when `scalar`.
std::string TextOf(std::string_view key, const toml::node& value, bool scalar = false) {
  // Refuse, at the end, does not return: it leaves by a throw that RulesOf turns into a FileError.
  // The helpers below rely on this and go on as if the value were good.
  if (const auto* text = value.as_string()) return text->get();
  if (scalar) {
    if (const auto* number = value.as_integer()) return std::to_string(number->get());
    if (const auto* flag = value.as_boolean()) return flag->get() ? "true" : "false";
    if (const auto* number = value.as_floating_point()) {
      std::ostringstream out;
      out << *number;
      return out.str();
    }
  }
  Refuse(value, std::string(key) + " must be a text" + (scalar ? ", a number or true/false" : ""));
}

// `least` has to be 0 or more, as it is in the calls below: the cast would turn a negative value
// into a huge one.
std::uint64_t WholeOf(std::string_view key, const toml::node& value, std::int64_t least) {
  return static_cast<std::uint64_t>(toml_file::WholeOf(value, key, least));
}

// A template written in the rules file. A raw line break would be dropped by the template language
// (it lays a template out), which is never what a reply in a TOML string means: refused.
tpl::MessageTemplate TemplateOf(std::string_view key, const toml::node& value) {
  const std::string text = TextOf(key, value);
  if (text.find_first_of("\r\n") != std::string::npos)
    Refuse(value, std::string(key) +
                      " holds a line break: write line ends as \\r\\n inside a literal string "
                      "('...'), where the template language reads them");
  // The file is ASCII, so a character above 0x7F came from a TOML escape (\u0081), which is a
  // character of two or more bytes: a byte is written in the template language's \xHH alone.
  if (std::any_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; }))
    Refuse(value, std::string(key) +
                      " holds a character above 0x7F: write each byte as \\xHH inside a literal "
                      "string ('...')");
  // Parsed from the text TOML has already unescaped, so the error's column counts in that text and
  // may differ from the column in the file.
  auto parsed = tpl::ParseTemplate(text);
  if (const auto* error = std::get_if<tpl::TemplateError>(&parsed))
    Refuse(value,
           std::string(key) + ": column " + std::to_string(error->column) + ": " + error->message);
  return std::get<tpl::MessageTemplate>(std::move(parsed));
}

// Bytes written with the template language's escapes and no fields.
std::string BytesOf(std::string_view key, const toml::node& value) {
  // Going through TemplateOf gives plain bytes the same escapes and refusals as a reply. Literal()
  // has no value when the template holds a field.
  const auto literal = TemplateOf(key, value).Literal();
  if (!literal)
    Refuse(value, std::string(key) + " takes bytes and escapes only, no {fields}; write {{ for {");
  return *literal;
}

Duration DurationOf(std::string_view key, const toml::node& value) {
  // A bare whole number is milliseconds: gap = 20 is 20 ms. Anything else goes through TextOf,
  // which refuses a number with a fraction.
  if (const auto* number = value.as_integer()) {
    if (number->get() < 0) Refuse(value, std::string(key) + " cannot be negative");
    return std::chrono::milliseconds(number->get());
  }
  auto parsed = ParseDuration(TextOf(key, value));
  if (const auto* error = std::get_if<std::string>(&parsed))
    Refuse(value, std::string(key) + ": " + *error);
  return std::get<Duration>(parsed);
}

// A fault of a rule or of the whole file: a text rule's reply has no slave id and no exceptions.
ReplyFault FaultOf(const toml::node& value) {
  return tpl::FaultOf(value, kTextReplyFaults, kTextReplyFaultsWhy);
}

// A gap or idle time: a duration, or character times ("3.5 chars") converted by LineFraming.
struct Silence {
  // One of the two is in force: `characters` above 0 means that `time` is still zero and has to be
  // worked out from the line's speed.
  Duration time{};
  double characters = 0;
};

Silence SilenceOf(std::string_view key, const toml::node& value) {
  const std::string text = value.is_string() ? value.as_string()->get() : "";
  const auto unit = text.find("char");
  if (unit == std::string::npos) return {DurationOf(key, value), 0};
  double characters = 0;
  // For "3.5 chars" unit is 4 and the number is "3.5 ". Its space has to go, because from_chars
  // would stop there and the check below wants every byte used.
  std::string_view number(text.data(), unit);
  while (!number.empty() && number.back() == ' ') number.remove_suffix(1);
  const auto [end, error] =
      std::from_chars(number.data(), number.data() + number.size(), characters);
  // Written as !(characters > 0) so that nan, which from_chars reads as a number, is refused too;
  // inf fails the upper bound. The unit is compared whole, so "3 characters" is refused.
  if (error != std::errc() || end != number.data() + number.size() || !(characters > 0) ||
      characters > 1e6 || (text.substr(unit) != "chars" && text.substr(unit) != "char"))
    Refuse(value, std::string(key) +
                      " in character times is written as \"3.5 chars\" (at most a million)");
  return {Duration{}, characters};
}

struct FramingRead {
  Framing framing;
  double gapCharacters = 0;
  double idleCharacters = 0;
};

FramingRead FramingOf(const toml::table& table) {
  OnlyKeys(table, "[framing]", {"end", "gap", "length", "length_field", "limit", "idle"});
  FramingRead read;
  Framing& framing = read.framing;
  // Each kind found overwrites framing.how; the count then refuses the table if there was more
  // than one. With none, the default of Framing stays.
  int kinds = 0;
  if (const auto* end = table.get("end")) {
    ++kinds;
    EndBytes ends;
    if (const auto* list = end->as_array()) {
      for (const auto& item : *list) ends.ends.push_back(BytesOf("end", item));
    } else {
      ends.ends.push_back(BytesOf("end", *end));
    }
    framing.how = ends;
  }
  if (const auto* gap = table.get("gap")) {
    ++kinds;
    const Silence silence = SilenceOf("gap", *gap);
    // For a gap in character times this holds zero, and LineFraming fills it in once the line's
    // speed is known. The idle time below is treated the same way.
    framing.how = SilenceGap{silence.time};
    read.gapCharacters = silence.characters;
  }
  if (const auto* length = table.get("length")) {
    ++kinds;
    framing.how = FixedLength{static_cast<std::size_t>(WholeOf("length", *length, 1))};
  }
  if (const auto* field = table.get("length_field")) {
    ++kinds;
    const auto& fieldTable = TableOf(*field, "length_field");
    OnlyKeys(fieldTable, "length_field", {"offset", "width", "endian", "counts", "adjust"});
    LengthField length;
    if (const auto* v = fieldTable.get("offset")) length.offset = WholeOf("offset", *v, 0);
    if (const auto* v = fieldTable.get("width")) length.width = WholeOf("width", *v, 1);
    if (const auto* v = fieldTable.get("endian")) {
      const std::string text = TextOf("endian", *v);
      if (text != "big" && text != "little") Refuse(*v, "endian is big or little");
      length.littleEndian = text == "little";
    }
    if (const auto* v = fieldTable.get("counts")) {
      const std::string text = TextOf("counts", *v);
      if (text != "following" && text != "all")
        Refuse(*v, "counts is following (the bytes after the field) or all (the whole request)");
      length.countsFollowing = text == "following";
    }
    if (const auto* v = fieldTable.get("adjust")) {
      // Read directly and not through WholeOf, because an adjust may be negative and WholeOf
      // returns an unsigned number.
      const auto* number = v->as_integer();
      if (!number) Refuse(*v, "adjust must be a whole number");
      length.adjust = number->get();
    }
    framing.how = length;
  }
  if (kinds > 1) Refuse(table, "[framing] takes one of end, gap, length and length_field");
  if (const auto* limit = table.get("limit"))
    framing.limit = static_cast<std::size_t>(WholeOf("limit", *limit, 1));
  if (const auto* idle = table.get("idle")) {
    const Silence silence = SilenceOf("idle", *idle);
    framing.idleDrop = silence.time;
    read.idleCharacters = silence.characters;
  }
  // Checked with a placeholder for gaps in character times, which the line's speed sets later.
  Framing check = framing;
  if (auto* gap = std::get_if<SilenceGap>(&check.how); gap && read.gapCharacters > 0)
    gap->gap = Duration{1};
  // Only the copy has the placeholder; `framing` goes back with its zero gap. The problem is
  // reported at the table's line, as it may lie in several keys together.
  if (auto problem = CheckFraming(check)) Refuse(table, "[framing]: " + *problem);
  return read;
}

ErrorQueue ErrorsOf(const toml::table& table) {
  OnlyKeys(table, "[errors]", {"capacity", "unknown", "end"});
  ErrorQueue errors;
  // The table's presence turns the queue on, so an empty [errors] enables it with the defaults.
  errors.enabled = true;
  // At least 2: a push onto a full queue replaces the newest error with the overflow one, so with
  // room for 1 the second push would lose the only real error.
  if (const auto* v = table.get("capacity"))
    errors.capacity = static_cast<std::size_t>(WholeOf("capacity", *v, 2));
  if (const auto* v = table.get("unknown")) errors.unknown = TextOf("unknown", *v);
  if (const auto* v = table.get("end")) errors.end = BytesOf("end", *v);
  return errors;
}

std::string Fingerprint(const toml::table& table) {
  std::ostringstream out;
  // Written from the parsed table, which holds its keys sorted and no comments, so a new comment
  // or another order of the keys in the file does not make the rule look changed.
  out << toml::toml_formatter(table);
  return out.str();
}

bool Declared(const std::vector<StateValue>& state, std::string_view name) {
  return std::any_of(state.begin(), state.end(),
                     [&](const StateValue& value) { return value.name == name; });
}

// Refuses value fields of `reply` that read captures the pattern cannot have or undeclared state.
void CheckValues(std::string_view key, const toml::node& at, const tpl::MessageTemplate& reply,
                 const std::vector<std::string>& captures, const std::vector<StateValue>& state) {
  // Finds a misspelt field when the file is loaded and not at the first request. With scpi = 'VOLT
  // <v:number>' the captures are 0, 1 and v, so {capture:volts} is refused with that list.
  for (const auto& field : reply.ValueFields()) {
    if (field.source == tpl::ValueField::Source::Capture) {
      if (std::find(captures.begin(), captures.end(), field.name) == captures.end()) {
        std::string list;
        for (const auto& name : captures) (list += list.empty() ? "" : ", ") += name;
        Refuse(at, std::string(key) + " reads {capture:" + field.name +
                       "}, which the rule's pattern does not capture (it captures " + list + ")");
      }
    } else if (!Declared(state, field.name)) {
      Refuse(at, std::string(key) + " reads {state:" + field.name +
                     "}, which is not declared: give it an initial value under [state]");
    }
  }
}

Pattern PatternOf(const toml::table& table) {
  std::optional<Pattern> pattern;
  // The first key found fills `pattern`; a second is refused at its own line. The order is that of
  // the calls below, not of the file: with regex and scpi both given, scpi is the one refused.
  const auto take = [&](const char* key, auto make) {
    const toml::node* value = table.get(key);
    if (!value) return;
    if (pattern)
      Refuse(*value, std::string("a rule takes one of exact, regex, scpi and any; ") + key +
                         " comes after another");
    pattern = make(*value);
  };
  take("exact", [](const toml::node& v) -> Pattern { return ExactPattern{BytesOf("exact", v)}; });
  // Taken as plain text: BytesOf would read the expression's own backslashes and braces, as in
  // \d{3}, as template escapes and fields.
  take("regex", [](const toml::node& v) -> Pattern { return RegexPattern{TextOf("regex", v)}; });
  take("scpi", [](const toml::node& v) -> Pattern { return ScpiPattern{TextOf("scpi", v)}; });
  take("any", [](const toml::node& v) -> Pattern {
    if (!v.is_boolean() || !v.as_boolean()->get())
      Refuse(v, "any = true matches every request; leave it out otherwise");
    return AnyPattern{};
  });
  if (!pattern) Refuse(table, "a rule needs one of exact, regex, scpi and any");
  return *pattern;
}

Rule RuleOf(const toml::table& table, std::size_t index, const Rules& rules) {
  OnlyKeys(table, "a [[rule]]",
           {"name", "exact", "regex", "scpi", "any", "reply", "checksum", "on_bad_checksum", "set",
            "error", "delay", "seed", "fault"});
  const Pattern written = PatternOf(table);
  auto compiled = RequestPattern::Compile(written);
  if (const auto* error = std::get_if<std::string>(&compiled)) {
    // Compile has no way to fail for exact and any, so an error that is not a regex's is an
    // scpi's, and the key is there for Refuse to point at.
    const char* key = std::holds_alternative<RegexPattern>(written) ? "regex" : "scpi";
    Refuse(*table.get(key), *error);
  }
  // RequestPattern has no default constructor, so the rule can be built only once its pattern has
  // compiled.
  Rule rule{.name = "rule " + std::to_string(index),
            .line = LineOf(table.source()),
            .pattern = std::get<RequestPattern>(std::move(compiled)),
            .checksum = {},
            .onBadChecksum = {},
            .reply = {},
            .set = {},
            .error = {},
            .delay = {},
            .fault = {},
            .fingerprint = Fingerprint(table)};
  // One list serves reply, on_bad_checksum and set, since each may read only what this rule's
  // pattern captures.
  const std::vector<std::string> captures = rule.pattern.CaptureNames();
  if (const auto* v = table.get("name")) {
    rule.name = TextOf("name", *v);
    if (rule.name.empty()) Refuse(*v, "a rule's name cannot be empty");
  }
  if (const auto* v = table.get("reply")) {
    rule.reply = TemplateOf("reply", *v);
    CheckValues("reply", *v, *rule.reply, captures, rules.state);
  }
  if (const auto* v = table.get("checksum")) {
    auto parsed = ParseChecksumRule(TextOf("checksum", *v));
    if (const auto* error = std::get_if<std::string>(&parsed)) Refuse(*v, "checksum: " + *error);
    rule.checksum = std::get<ChecksumRule>(parsed);
  }
  if (const auto* v = table.get("on_bad_checksum")) {
    if (!rule.checksum) Refuse(*v, "on_bad_checksum needs a checksum to check");
    rule.onBadChecksum = TemplateOf("on_bad_checksum", *v);
    CheckValues("on_bad_checksum", *v, *rule.onBadChecksum, captures, rules.state);
  }
  if (const auto* v = table.get("set")) {
    // The table hands over its keys sorted, so the updates are not in the file's order. This does
    // no harm, as each template is filled from the state before the rule.
    for (auto&& [name, value] : TableOf(*v, "set")) {
      const std::string key(name.str());
      if (!Declared(rules.state, key))
        Refuse(value, "set names " + key +
                          ", which is not declared: give it an initial value under [state]");
      rule.set.push_back({key, TemplateOf("set." + key, value)});
      CheckValues("set." + key, value, rule.set.back().value, captures, rules.state);
    }
  }
  if (const auto* v = table.get("error")) {
    if (!rules.errors.enabled)
      Refuse(*v, "error pushes onto the error queue: add an [errors] table");
    rule.error = TextOf("error", *v);
  }
  // The file-wide seed is the fallback, which is why ReadDefaults has to run before any rule is
  // read.
  const std::uint64_t seed = tpl::DelaySeedOf(table, rules.delay.seed);
  if (const auto* v = table.get("delay")) rule.delay = tpl::DelayOf(*v, seed);
  if (const auto* v = table.get("fault")) rule.fault = FaultOf(*v);
  return rule;
}

void ReadStateTable(const toml::table& table, Rules& rules) {
  // The table holds its keys sorted; the values are declared in the order the file writes them.
  std::vector<std::pair<toml::source_position, StateValue>> declared;
  for (auto&& [name, value] : table) {
    const std::string key(name.str());
    // all_of is true of an empty text, hence the separate check for "", which TOML allows as a
    // quoted key.
    if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
        }))
      Refuse(value, "a state name has only letters, digits and '_', not \"" + key + "\"");
    // A text is bytes as a reply's are written (escapes read, no fields); a number or a flag is
    // its TOML text.
    declared.push_back({value.source().begin,
                        {key, value.is_string() ? BytesOf(key, value) : TextOf(key, value, true)}});
  }
  // With volts written before amps, the table gives amps first; sorting by position in the file
  // puts volts back in front, the order in which Line::Values lists them.
  std::stable_sort(declared.begin(), declared.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [at, value] : declared) rules.state.push_back(std::move(value));
}

void ReadDefaults(const toml::table& table, Rules& rules) {
  OnlyKeys(table, "[reply]", {"delay", "seed", "fault"});
  // The seed here also draws the delays of rules that have their own but no seed.
  if (const auto* seed = table.get("seed")) rules.delay.seed = WholeOf("seed", *seed, 0);
  // The result replaces rules.delay whole, so the seed stored above has to be handed in; reading
  // the delay before the seed would miss it.
  if (const auto* v = table.get("delay")) rules.delay = tpl::DelayOf(*v, rules.delay.seed);
  if (const auto* v = table.get("fault")) rules.fault = FaultOf(*v);
}

Rules Convert(const toml::table& document, const std::string& source) {
  OnlyKeys(document, "the rules file", {"framing", "state", "reply", "errors", "rule"});
  Rules rules;
  rules.source = source;
  // Read in this order whatever the file's: the rules refer to the state, errors and defaults.
  if (const auto* v = document.get("framing")) {
    const FramingRead read = FramingOf(TableOf(*v, "framing"));
    rules.framing = read.framing;
    rules.gapCharacters = read.gapCharacters;
    rules.idleCharacters = read.idleCharacters;
  }
  if (const auto* v = document.get("state")) ReadStateTable(TableOf(*v, "state"), rules);
  if (const auto* v = document.get("errors")) rules.errors = ErrorsOf(TableOf(*v, "errors"));
  if (const auto* v = document.get("reply")) ReadDefaults(TableOf(*v, "reply"), rules);
  const std::vector<const toml::table*> tables = toml_file::TablesOf(document, "rule");
  if (tables.empty()) Refuse(1, "the rules file has no [[rule]]");
  std::set<std::string> names;
  for (std::size_t k = 0; k < tables.size(); ++k) {
    const toml::table& table = *tables[k];
    // Numbered from 1 for the default name. The rules keep the file's order, which counts: a
    // request that one rule does not match may go to a later one.
    Rule rule = RuleOf(table, k + 1, rules);
    // Default names take part: a first rule that calls itself "rule 2" makes an unnamed second
    // rule a duplicate.
    if (!names.insert(rule.name).second) Refuse(table, "a second rule is named " + rule.name);
    rules.rules.push_back(std::move(rule));
  }
  return rules;
}

}  // namespace

std::variant<Rules, FileError> RulesOf(const toml::table& document, const std::string& source) {
  try {
    // Every refusal in Convert leaves by a throw, so the caller gets either complete Rules or the
    // first error, not a half-read set. Other exceptions pass through.
    return Convert(document, source);
  } catch (const toml_file::Refused& refused) {
    return refused.error;
  }
}

std::variant<Rules, FileError> ParseRules(std::string_view text, const std::string& source) {
  // The parsed document ends with this call, so Rules have to own every text they keep, as the
  // copies TextOf returns do.
  auto parsed = toml_file::ParseToml(text, kAsciiAdvice);
  if (auto* refused = std::get_if<FileError>(&parsed)) return std::move(*refused);
  return RulesOf(std::get<toml::table>(parsed), source);
}

std::variant<Rules, FileError> LoadRulesFile(const std::string& path) {
  const FileText file = ReadTextFile(path);
  if (!file.bytes) return FileError{0, "cannot read the rules file: " + file.error};
  return ParseRules(*file.bytes, path);
}

}  // namespace brannoc::answer
