// Boost.Regex in its header-only, standalone form. Its matcher works without recursion and counts
// the states it visits: past a bound (BOOST_REGEX_MAX_STATE_COUNT, set for this target in its
// CMakeLists.txt) it throws rather than run on, so a hostile pattern or request costs a bounded
// time. std::regex has neither named groups nor a bound, and recurses per character.
#include "transmit/answer/request_match.h"

#include <algorithm>
#include <boost/regex.hpp>
#include <cctype>

namespace brannoc::answer {

// Exact and any patterns leave `regex` and `names` empty; Match takes a missing regex on anything
// but an exact pattern to mean "any".
struct RequestPattern::Compiled {
  Pattern source;
  std::optional<boost::regex> regex;  // for regular expressions and SCPI patterns
  std::vector<std::string> names;     // the named groups
};

namespace {

bool IsNameStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool IsNameByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The named groups of a Perl-syntax expression: (?<name>, (?P<name> and (?'name', outside
// character classes and escapes.
std::vector<std::string> GroupNames(std::string_view text) {
  std::vector<std::string> names;
  bool inClass = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escape hides the next byte both inside and outside a class, so \( opens no group and \[
    // opens no class.
    if (c == '\\') {
      ++i;
      continue;
    }
    if (inClass) {
      inClass = c != ']';
      continue;
    }
    if (c == '[') {
      inClass = true;
      if (i + 1 < text.size() && text[i + 1] == ']') ++i;  // "[]...]": the ']' is a member
      continue;
    }
    if (c != '(' || text.substr(i + 1, 1) != "?") continue;
    std::size_t at = i + 2;
    if (text.substr(at, 1) == "P") ++at;
    if (text.substr(at, 1) != "<" && text.substr(at, 1) != "'") continue;
    const std::size_t start = at + 1;
    std::size_t end = start;
    while (end < text.size() && IsNameByte(text[end])) ++end;
    // A lookbehind, (?<=x) or (?<!x), gets this far too, but no name byte follows its '<', so end
    // == start and nothing is added.
    if (end > start && IsNameStart(text[start]))
      names.emplace_back(text.substr(start, end - start));
  }
  return names;
}

// Takes 5, 5., .5 and -1.2e-3, but not a lone '.' or e5. Its groups are all (?:...), so that only
// a pattern's own <name>s are numbered as captures.
constexpr char kScpiNumber[] = R"([+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?)";
constexpr char kScpiWord[] = R"([A-Za-z_][A-Za-z0-9_]*)";

// Keeps a pattern's punctuation literal: *IDN? goes into the expression as \*IDN\? and not as a
// repeat.
std::string RegexLiteral(char c) {
  static constexpr std::string_view kSpecial = R"(\^$.|?*+()[]{}/)";
  if (kSpecial.find(c) != std::string_view::npos) return std::string("\\") + c;
  return std::string(1, c);
}

// What an SCPI piece became: its regular expression, or why it is refused.
struct Translated {
  std::string regex;
  std::string refused;  // empty when it translated
};

Translated Refusal(std::string message) {
  return {{}, std::move(message)};
}

// A mnemonic such as MEASure: its short form (the capitals) or its long form (all of it).
Translated Mnemonic(std::string_view word) {
  // MEASure gives capitals = 4 and (?:MEASure|MEAS); IDN has no rest and stands alone. MeASure is
  // refused for the capitals after its first small letter, measure for having no capitals.
  // ScpiRegex passes letters only, so the word needs no escaping.
  std::size_t capitals = 0;
  while (capitals < word.size() && !std::islower(static_cast<unsigned char>(word[capitals])))
    ++capitals;
  const std::string_view rest = word.substr(capitals);
  if (std::any_of(rest.begin(), rest.end(),
                  [](char c) { return std::isupper(static_cast<unsigned char>(c)); }))
    return Refusal("\"" + std::string(word) +
                   "\" mixes the cases: write the short form in capitals first, then the rest of "
                   "the long form in small letters (MEASure)");
  if (capitals == 0)
    return Refusal("\"" + std::string(word) +
                   "\" has no short form: write it in capitals, as in MEASure or IDN");
  if (rest.empty()) return {std::string(word), {}};
  return {"(?:" + std::string(word) + "|" + std::string(word.substr(0, capitals)) + ")", {}};
}

// A capture <name>, <name:number> or <name:word>, written inside the angle brackets.
Translated Capture(std::string_view inside) {
  const auto colon = inside.find(':');
  const std::string_view name = inside.substr(0, colon);
  const std::string_view kind =
      colon == std::string_view::npos ? std::string_view{} : inside.substr(colon + 1);
  // A name that passes is one GroupNames finds again in the translated expression. As it cannot
  // begin with a digit, it does not collide with the keys "1", "2", ... of the numbered groups.
  if (name.empty() || !IsNameStart(name[0]) || !std::all_of(name.begin(), name.end(), IsNameByte))
    return Refusal("<" + std::string(inside) +
                   "> needs a name of letters, digits and '_', as in <volts>");
  std::string what;
  // <volts:> has an empty kind as well, and takes a number or a word just as <volts> does.
  if (kind.empty())
    what = std::string(kScpiNumber) + "|" + kScpiWord;
  else if (kind == "number")
    what = kScpiNumber;
  else if (kind == "word")
    what = kScpiWord;
  else
    return Refusal("<" + std::string(inside) + ">: the kind is number or word, not \"" +
                   std::string(kind) + "\"");
  // The group's parentheses also hold the alternation together; without them its '|' would split
  // the whole pattern in two.
  return {"(?<" + std::string(name) + ">" + what + ")", {}};
}

// The regular expression an SCPI pattern stands for.
Translated ScpiRegex(std::string_view text) {
  // Each piece is appended as it is read: [SOURce:]VOLTage <v:number> becomes
  // \s*:?(?:(?:SOURce|SOUR):)?(?:VOLTage|VOLT)[ \t]+(?<v>...)\s*, with kScpiNumber in place of the
  // dots.
  std::string out = R"(\s*:?)";
  // Brackets may nest. A counter is enough: a ']' closes the innermost group, and a count above 0
  // at the end means that one was left open.
  int open = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (std::isalpha(static_cast<unsigned char>(c))) {
      std::size_t end = i;
      while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
      Translated mnemonic = Mnemonic(text.substr(i, end - i));
      if (!mnemonic.refused.empty()) return mnemonic;
      out += mnemonic.regex;
      i = end;
    } else if (c == '[') {
      out += "(?:";
      ++open;
      ++i;
    } else if (c == ']') {
      if (open == 0) return Refusal("a ']' without its '['");
      out += ")?";
      --open;
      ++i;
    } else if (c == '<') {
      const auto close = text.find('>', i);
      if (close == std::string_view::npos) return Refusal("a '<' without its '>'");
      Translated capture = Capture(text.substr(i + 1, close - i - 1));
      if (!capture.refused.empty()) return capture;
      out += capture.regex;
      i = close + 1;
    } else if (c == ' ' || c == '\t') {
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      out += R"([ \t]+)";
    } else if (c == ',') {
      // A space written beside the comma in the pattern is a piece of its own, and the request
      // still has to have it.
      out += R"([ \t]*,[ \t]*)";
      ++i;
    } else if (c == '>') {
      return Refusal("a '>' without its '<'");
    } else {
      out += RegexLiteral(c);
      ++i;
    }
  }
  if (open != 0) return Refusal("a '[' without its ']'");
  return {out + R"(\s*)", {}};
}

std::variant<boost::regex, std::string> CompileRegex(const std::string& text,
                                                     boost::regex::flag_type flags) {
  try {
    return boost::regex(text, flags);
  } catch (const boost::regex_error& error) {
    return std::string(error.what());
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `text` read as hex digits (two per byte) or raw bytes, most significant first
// unless `littleEndian`; nullopt when a hex digit is not one.
std::optional<std::uint64_t> ReadChecksum(std::string_view text, bool raw, bool littleEndian) {
  const std::size_t bytes = raw ? text.size() : text.size() / 2;
  std::uint64_t value = 0;
  for (std::size_t k = 0; k < bytes; ++k) {
    // Little-endian swaps whole bytes, not the two digits of one: raw 37 4B, or the text 374B, is
    // read from index 1 down to 0 and gives 0x4B37.
    const std::size_t index = littleEndian ? bytes - 1 - k : k;
    int byte = 0;
    if (raw) {
      // Through unsigned char: where char is signed, a byte such as 0xB7 would be negative and set
      // all the higher bits of `value`.
      byte = static_cast<unsigned char>(text[index]);
    } else {
      const int high = HexDigit(text[2 * index]);
      const int low = HexDigit(text[2 * index + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      byte = high * 16 + low;
    }
    value = value << 8 | static_cast<std::uint64_t>(byte);
  }
  return value;
}

}  // namespace

std::variant<RequestPattern, std::string> RequestPattern::Compile(const Pattern& pattern) {
  auto compiled = std::make_shared<Compiled>();
  compiled->source = pattern;
  if (const auto* regex = std::get_if<RegexPattern>(&pattern)) {
    auto made = CompileRegex(regex->text, boost::regex::perl);
    if (auto* error = std::get_if<std::string>(&made)) return "the regular expression: " + *error;
    compiled->regex = std::move(std::get<boost::regex>(made));
    compiled->names = GroupNames(regex->text);
  } else if (const auto* scpi = std::get_if<ScpiPattern>(&pattern)) {
    // Refused here because the translation of an empty text, \s*:?\s*, would compile and match a
    // blank request.
    if (scpi->text.empty()) return std::string("an SCPI pattern cannot be empty");
    const Translated translated = ScpiRegex(scpi->text);
    if (!translated.refused.empty()) return "the SCPI pattern: " + translated.refused;
    auto made = CompileRegex(translated.regex, boost::regex::perl | boost::regex::icase);
    if (auto* error = std::get_if<std::string>(&made)) return "the SCPI pattern: " + *error;
    compiled->regex = std::move(std::get<boost::regex>(made));
    // Read from the translation, where <v> has already become (?<v>...), so that one scanner
    // serves both kinds of pattern.
    compiled->names = GroupNames(translated.regex);
  }
  return RequestPattern(std::move(compiled));
}

PatternMatch RequestPattern::Match(std::string_view request) const {
  PatternMatch result;
  const Compiled& compiled = *compiled_;
  if (const auto* exact = std::get_if<ExactPattern>(&compiled.source)) {
    result.matched = request == exact->bytes;
  } else if (!compiled.regex) {
    result.matched = true;  // anything
  } else {
    // Holds iterators into `request`; the captures are taken out of it below as strings of their
    // own.
    boost::match_results<std::string_view::const_iterator> found;
    try {
      // regex_match succeeds only on the whole request: a pattern for VOLT? does not match
      // VOLT?;*RST.
      result.matched = boost::regex_match(request.begin(), request.end(), found, *compiled.regex);
    } catch (const std::runtime_error&) {
      // The matcher passed its bound on the states it may visit (error_complexity), or ran out
      // of its own stack (error_stack): this request is taken as unmatched.
      result.tooComplex = true;
      // `matched` is still false, as the throw came before its assignment, and `captures` is
      // empty.
      return result;
    }
    if (!result.matched) return result;
    // Starts at 1 because "0", the whole request, is set below for every kind of pattern.
    for (std::size_t k = 1; k < found.size(); ++k)
      result.captures[std::to_string(k)] = found[static_cast<int>(k)].str();
    for (const auto& name : compiled.names) result.captures[name] = found[name].str();
  }
  if (result.matched) result.captures["0"] = std::string(request);
  return result;
}

std::vector<std::string> RequestPattern::CaptureNames() const {
  std::vector<std::string> names{"0"};
  if (!compiled_->regex) return names;
  // A named group has a number as well: (\w+)=(?<v>\d+) gives 0, 1, 2 and v. RuleOf checks a
  // rule's templates against this list, so it has to stay in step with the keys Match fills in.
  for (std::size_t k = 1; k <= compiled_->regex->mark_count(); ++k)
    names.push_back(std::to_string(k));
  names.insert(names.end(), compiled_->names.begin(), compiled_->names.end());
  return names;
}

const Pattern& RequestPattern::Source() const {
  return compiled_->source;
}

std::variant<ChecksumRule, std::string> ParseChecksumRule(std::string_view text) {
  if (text == "nmea") return ChecksumRule{};
  // Runs of separators count as one, so "crc16-modbus: raw, le" gives three words and none is
  // empty. The first names the checksum; the rest are options, in any order.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == ',' || text[i] == ':')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != ',' && text[i] != ':') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  const auto known = "; write nmea, or a checksum (" + tpl::ChecksumNames() +
                     ") with the options raw and le, as in \"crc16-modbus raw le\"";
  if (words.empty()) return "an empty checksum" + known;
  const auto kind = tpl::ChecksumByName(words[0]);
  if (!kind) return "unknown checksum \"" + std::string(words[0]) + "\"" + known;
  ChecksumRule rule;
  // The default form is Nmea, so a named checksum has to change it. `skip` keeps its 0, as the
  // text has no way to write one.
  rule.form = ChecksumRule::Form::Trailer;
  rule.kind = *kind;
  for (std::size_t k = 1; k < words.size(); ++k) {
    if (words[k] == "raw")
      rule.raw = true;
    else if (words[k] == "le")
      rule.littleEndian = true;
    else
      return "unknown checksum option \"" + std::string(words[k]) + "\"" + known;
  }
  return rule;
}

bool ChecksumRight(const ChecksumRule& rule, std::string_view request) {
  if (rule.form == ChecksumRule::Form::Nmea) {
    const auto star = request.rfind('*');
    // Exactly two characters may follow the '*'; a line end still on the request makes this false.
    if (star == std::string_view::npos || request.size() != star + 3) return false;
    const std::size_t from = !request.empty() && (request[0] == '$' || request[0] == '!') ? 1 : 0;
    if (star < from) return false;
    // For $GP*17, star is 3 and from is 1: 'G' ^ 'P' is 0x47 ^ 0x50 = 0x17, so the checksum is
    // right.
    const auto given = ReadChecksum(request.substr(star + 1), false, false);
    return given && *given == tpl::ComputeChecksum(tpl::ChecksumKind::Xor8,
                                                   request.substr(from, star - from));
  }
  const auto bytes = static_cast<std::size_t>(tpl::ChecksumBytes(rule.kind));
  const std::size_t trailer = rule.raw ? bytes : 2 * bytes;
  // Also keeps the subtractions below from wrapping round. With skip 0 and a two-byte raw trailer,
  // an 8-byte request has at = 6: the checksum of bytes 0 to 5 is compared with bytes 6 and 7.
  if (request.size() < rule.skip + trailer) return false;
  const std::size_t at = request.size() - trailer;
  const auto given = ReadChecksum(request.substr(at), rule.raw, rule.littleEndian);
  return given &&
         *given == tpl::ComputeChecksum(rule.kind, request.substr(rule.skip, at - rule.skip));
}

}  // namespace brannoc::answer
