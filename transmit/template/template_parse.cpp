// Parsing of template texts into their parts, with the place and reason of any refusal.
#include <algorithm>
#include <charconv>
#include <tuple>
#include <utility>

#include "platform/file_text.h"
#include "transmit/template/message_template.h"
#include "transmit/template/template_parts.h"

namespace brannoc::tpl {

namespace detail {
namespace {

// Where and why parsing stopped. The offset counts bytes from the start of the whole template
// text, so each helper is handed the offset of its own piece.
struct ParseFailure {
  std::size_t offset;
  std::string message;
};

// Each kind needs an entry in kFields, because SpecOf dereferences what it finds there. A new kind
// also needs a case in the switches of Field and OptionField, which have no default.
enum class FieldKind {
  Counter,
  Ramp,
  Random,
  Time,
  Date,
  UtcTime,
  UtcDate,
  Begin,
  End,
  Checksum,
  Capture,
  State
};

// What one field's option list may hold, and how to say so.
struct OptionRules {
  std::vector<std::string_view> keys;  // options with a value: key=value or "key value"
  std::vector<std::string_view> flags;
  bool range = false;      // A..B
  bool printForm = false;  // [+][0]W
  // Appended to each refusal ReadOptions makes.
  std::string_view help;
};

// One kind of field: the name it is written with and the options it takes after its colon. Clock
// fields read a clock format there instead, and range marks take nothing.
struct FieldSpec {
  std::string_view name;  // empty for checksums, which are named after their algorithm
  FieldKind kind;
  OptionRules options;
};

const FieldSpec kFields[] = {
    {.name = "counter",
     .kind = FieldKind::Counter,
     .options = {.keys = {"start", "step", "wrap"},
                 .flags = {},
                 .range = false,
                 .printForm = true,
                 .help = "counter takes start=N, step=N, wrap=N and a print form such as 04 or "
                         "+6"}},
    {.name = "ramp",
     .kind = FieldKind::Ramp,
     .options = {.keys = {"step"},
                 .flags = {},
                 .range = true,
                 .printForm = true,
                 .help = "ramp takes a range A..B, step=S and a print form such as 06"}},
    {.name = "random",
     .kind = FieldKind::Random,
     .options = {.keys = {"seed"},
                 .flags = {},
                 .range = true,
                 .printForm = true,
                 .help = "random takes a range A..B, seed=N and a print form such as 06"}},
    {.name = "time", .kind = FieldKind::Time, .options = {}},
    {.name = "date", .kind = FieldKind::Date, .options = {}},
    {.name = "utctime", .kind = FieldKind::UtcTime, .options = {}},
    {.name = "utcdate", .kind = FieldKind::UtcDate, .options = {}},
    {.name = "capture", .kind = FieldKind::Capture, .options = {}},
    {.name = "state", .kind = FieldKind::State, .options = {}},
    {.name = "begin", .kind = FieldKind::Begin, .options = {}},
    {.name = "end", .kind = FieldKind::End, .options = {}},
    {.name = "",
     .kind = FieldKind::Checksum,
     .options = {.keys = {},
                 .flags = {"lower", "raw", "le"},
                 .range = false,
                 .printForm = false,
                 .help = "a checksum takes lower, raw and le"}},
};

// Searches by kind and not by name, since the checksum entry has no name of its own. The kind must
// be in the table.
const FieldSpec& SpecOf(FieldKind kind) {
  return *std::ranges::find(kFields, kind, &FieldSpec::kind);
}

std::string KnownFieldNames() {
  std::string names;
  // Each name gets a trailing comma because ChecksumNames follows; that call also supplies the
  // names the skipped checksum entry stands for.
  for (const auto& field : kFields)
    if (!field.name.empty()) (names += field.name) += ", ";
  return names + ChecksumNames();
}

// A word of an option list and where it stands in the template text.
struct Token {
  std::string_view text;
  std::size_t offset;
};

bool IsSeparator(char c) {
  return c == ',' || c == ' ' || c == '\t';
}

// Cuts at runs of separators, so no token is empty and doubled or trailing commas do not matter.
// With base 9, "step=2, 04" gives "step=2" at 9 and "04" at 17.
std::vector<Token> SplitOptions(std::string_view options, std::size_t base) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < options.size()) {
    while (i < options.size() && IsSeparator(options[i])) ++i;
    const std::size_t start = i;
    while (i < options.size() && !IsSeparator(options[i])) ++i;
    if (i > start) tokens.push_back({options.substr(start, i - start), base + start});
  }
  return tokens;
}

struct KeyValue {
  std::string_view key;
  Token value;
};

// The options of one field, sorted by form. The views point into the template text and must not
// outlive it. ReadOptions fills each slot once, so the first match in Value is the only one.
struct Options {
  std::vector<KeyValue> values;
  std::optional<Token> range;
  std::optional<Token> printForm;
  std::vector<std::string_view> flags;

  const Token* Value(std::string_view key) const {
    for (const auto& kv : values)
      if (kv.key == key) return &kv.value;
    return nullptr;
  }
  bool Flag(std::string_view flag) const {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
  }
};

// Accepts digits alone: from_chars takes no sign or leading space for an unsigned type, the end
// check refuses leftovers as in "12a", and a number above 2^64 - 1 is an error rather than
// wrapping.
std::optional<std::uint64_t> ReadUnsigned(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An optional '+', at most one '0', then a width that does not itself begin with '0'. So "+", "6",
// "04" and "+06" pass, while "0", "004" and "+0" do not.
bool IsPrintForm(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return true;
  if (text.front() == '0') text.remove_prefix(1);
  return !text.empty() && text.front() != '0' &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool Contains(const std::vector<std::string_view>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Sorts tokens into keyed values, range, print form and flags, stopping at the first that fits
// none or repeats one. The tests run in that order, so a token with '=' is read as a keyed value
// even when it contains "..".
std::variant<Options, ParseFailure> ReadOptions(std::string_view field, std::string_view text,
                                                std::size_t base, const OptionRules& rules) {
  const std::vector<Token> tokens = SplitOptions(text, base);
  Options options;
  std::vector<std::string_view> seen;
  const auto refuse = [&](const Token& at, const std::string& what) {
    return ParseFailure{at.offset,
                        what + " in {" + std::string(field) + "}; " + std::string(rules.help)};
  };
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    // Bound before `k` may move on, so a refusal points at the option and not at the value taken
    // after it.
    const Token& token = tokens[k];
    std::string_view slot;
    const auto eq = token.text.find('=');
    if (eq != std::string_view::npos || Contains(rules.keys, token.text)) {
      // Without '=', `eq` is npos and substr takes the whole token as the key, so "step 5" and
      // "step=5" give the same pair.
      KeyValue kv{token.text.substr(0, eq), {}};
      if (!Contains(rules.keys, kv.key))
        return refuse(token, "unknown option '" + std::string(kv.key) + "'");
      // In the spaced form the next token is taken as the value whatever it looks like. At the end
      // of the list the value stays empty and is refused below.
      if (eq != std::string_view::npos)
        kv.value = {token.text.substr(eq + 1), token.offset + eq + 1};
      else if (k + 1 < tokens.size())
        kv.value = tokens[++k];
      if (kv.value.text.empty()) return refuse(token, "'" + std::string(kv.key) + "' has no value");
      slot = kv.key;
      options.values.push_back(kv);
    } else if (rules.range && token.text.find("..") != std::string_view::npos) {
      slot = "a range";
      options.range = token;
    } else if (rules.printForm && IsPrintForm(token.text)) {
      slot = "a print form";
      // A lone '+' has no digits and counts as width 0. Bounding the width here is what lets
      // PrintForm dereference ReadUnsigned without a check.
      const std::string_view width = token.text.substr(token.text.front() == '+' ? 1 : 0);
      const auto value = width.empty() ? std::optional<std::uint64_t>(0) : ReadUnsigned(width);
      if (!value || *value > MaxMessageSize)
        return refuse(token, "a width above " + std::to_string(MaxMessageSize));
      options.printForm = token;
    } else if (Contains(rules.flags, token.text)) {
      slot = token.text;
      options.flags.push_back(token.text);
    } else {
      return refuse(token, "unknown option '" + std::string(token.text) + "'");
    }
    // Ranges share one slot label and print forms another, so "04 06" is refused as a second print
    // form though the words differ.
    if (Contains(seen, slot)) return refuse(token, std::string(slot) + " given twice");
    seen.push_back(slot);
  }
  return options;
}

// Reads a whole-number option into `out`; leaves it when the option is absent.
std::optional<ParseFailure> UnsignedOption(const Options& options, std::string_view key,
                                           std::uint64_t& out) {
  const Token* token = options.Value(key);
  if (!token) return std::nullopt;
  const auto value = ReadUnsigned(token->text);
  if (!value)
    return ParseFailure{token->offset, std::string(key) +
                                           " must be a whole number of 0 or more, "
                                           "not '" +
                                           std::string(token->text) + "'"};
  out = *value;
  return std::nullopt;
}

// Relies on ReadOptions having checked the text. "+06" gives plus, zeroPad and width 6; "+" alone
// sets plus and keeps the default width. Decimals are left to the caller, as they come from the
// range.
NumberFormat PrintForm(const Options& options) {
  NumberFormat format;
  if (!options.printForm) return format;
  std::string_view text = options.printForm->text;
  if (!text.empty() && text.front() == '+') {
    format.plus = true;
    text.remove_prefix(1);
  }
  if (!text.empty() && text.front() == '0') format.zeroPad = true;
  if (!text.empty()) format.width = static_cast<std::size_t>(*ReadUnsigned(text));
  return format;
}

using FieldResult = std::variant<Part, ParseFailure>;

// Takes the printed lengths from the lowest and highest value, so the format must be finished,
// decimals included, before the call. The lengths are computed before `what` is moved from.
template <typename NumericPart>
FieldResult NumberPart(NumericPart what, std::size_t offset, Scaled lo, Scaled hi) {
  const auto [shortest, longest] = NumberLengths(what.format, lo, hi);
  return Part{std::move(what), offset, shortest, longest};
}

FieldResult CounterField(const Options& options, std::size_t offset) {
  CounterPart counter;
  counter.format = PrintForm(options);
  // A result here is a failure; nothing means the option was read, or was absent and kept its
  // default.
  if (auto f = UnsignedOption(options, "start", counter.start)) return *f;
  if (auto f = UnsignedOption(options, "step", counter.step)) return *f;
  if (auto f = UnsignedOption(options, "wrap", counter.wrap)) return *f;
  // A stored wrap of 0 means no wrapping, so a written wrap=0 is told from an absent one by
  // looking the option up again.
  if (options.Value("wrap") && counter.wrap == 0)
    return ParseFailure{options.Value("wrap")->offset, "wrap must be at least 1"};
  // With wrap=100 the highest value is 99; without a wrap it is the largest 64-bit value.
  const Scaled hi{false, counter.wrap != 0 ? counter.wrap - 1 : UINT64_MAX};
  return NumberPart(counter, offset, Scaled{}, hi);
}

// The A..B range and an optional decimal option of ramp and random, scaled to the most decimal
// places any of them is written with.
struct ScaledRange {
  // The numbers below count units of 10^-decimals: 0..2.5 with step=0.25 gives decimals 2, from 0,
  // to 250 and step 25.
  int decimals = 0;
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::optional<std::int64_t> step;
};

// Works in two passes: all numbers are read first to find the most decimal places, then all are
// scaled to that. An empty `decimalKey` matches nothing, because ReadOptions stores only keys
// named in the rules.
std::variant<ScaledRange, ParseFailure> ReadRange(std::string_view field, const Options& options,
                                                  std::size_t fieldOffset,
                                                  std::string_view decimalKey) {
  if (!options.range)
    return ParseFailure{fieldOffset, "{" + std::string(field) + "} needs a range, as in " +
                                         std::string(field) + ":0..100"};
  const Token& range = *options.range;
  const auto dots = range.text.find("..");
  struct Written {
    std::string_view text;
    std::size_t offset;
    std::optional<Decimal> decimal;
  };
  // A, B, then the option, the order in which `values` is read back below. Each keeps its own
  // offset so that a refusal can point at that number.
  std::vector<Written> written = {
      {range.text.substr(0, dots), range.offset, {}},
      {range.text.substr(dots + 2), range.offset + dots + 2, {}},
  };
  if (const Token* step = options.Value(decimalKey))
    written.push_back({step->text, step->offset, {}});
  int decimals = 0;
  for (auto& w : written) {
    w.decimal = ReadDecimal(w.text);
    if (!w.decimal)
      return ParseFailure{w.offset,
                          "'" + std::string(w.text) + "' is not a number like 12 or -0.5"};
    decimals = std::max(decimals, static_cast<int>(w.decimal->fraction.size()));
  }
  // Keeps the scale factor at 10^9 or less, which bounds RampField's default step as well.
  if (decimals > 9) return ParseFailure{range.offset, "at most 9 decimal places"};
  std::vector<std::int64_t> values;
  for (const auto& w : written) {
    const auto value = ScaleDecimal(*w.decimal, decimals);
    if (!value) return ParseFailure{w.offset, "'" + std::string(w.text) + "' is too large"};
    values.push_back(*value);
  }
  ScaledRange out{decimals, values[0], values[1], std::nullopt};
  if (values.size() > 2) out.step = values[2];
  return out;
}

// A ramp may run downwards: 10..0 keeps from 10 and to 0, and the step gives the size of a move,
// not its direction.
FieldResult RampField(const Options& options, std::size_t offset) {
  auto read = ReadRange("ramp", options, offset, "step");
  if (auto* failure = std::get_if<ParseFailure>(&read)) return *failure;
  const auto& range = std::get<ScaledRange>(read);
  RampPart ramp;
  ramp.format = PrintForm(options);
  ramp.format.decimals = range.decimals;
  ramp.from = range.from;
  ramp.to = range.to;
  if (range.step) {
    if (*range.step <= 0)
      return ParseFailure{options.Value("step")->offset,
                          "step must be above 0; the ramp runs from A towards B"};
    ramp.step = *range.step;
  } else {
    // The default step is one whole unit in scaled numbers: for 0..2.5, decimals is 1 and the step
    // becomes 10.
    ramp.step = 1;
    for (int i = 0; i < range.decimals; ++i) ramp.step *= 10;
  }
  // Sorted here, because NumberPart wants lowest and highest while the part keeps A and B as
  // written.
  return NumberPart(ramp, offset, Scaled::FromInt(std::min(ramp.from, ramp.to)),
                    Scaled::FromInt(std::max(ramp.from, ramp.to)));
}

// `order` is the field's place among the random fields, counted from 1, and is its seed unless
// seed=N overwrites it. Two unseeded fields thus get seeds 1 and 2.
FieldResult RandomField(const Options& options, std::size_t offset, std::uint64_t order) {
  auto read = ReadRange("random", options, offset, {});
  if (auto* failure = std::get_if<ParseFailure>(&read)) return *failure;
  const auto& range = std::get<ScaledRange>(read);
  // The bounds go on to NumberPart unsorted, so they must be in order already; A equal to B
  // passes.
  if (range.from > range.to)
    return ParseFailure{options.range->offset, "the range A..B of {random} needs A not above B"};
  RandomPart random;
  random.format = PrintForm(options);
  random.format.decimals = range.decimals;
  random.from = range.from;
  random.to = range.to;
  random.seed = order;
  if (auto f = UnsignedOption(options, "seed", random.seed)) return *f;
  return NumberPart(random, offset, Scaled::FromInt(random.from), Scaled::FromInt(random.to));
}

// `format` is nullopt when no colon was written, which selects the default. CompileClockFormat
// counts error offsets from the start of the format, so formatOffset is added to place them in the
// template.
FieldResult ClockField(std::optional<std::string_view> format, std::size_t formatOffset, bool utc,
                       bool date, std::size_t offset) {
  if (format && format->empty())
    return ParseFailure{formatOffset,
                        "empty time format after ':'; leave out the ':' for the default"};
  auto compiled = CompileClockFormat(format ? *format : (date ? "%Y-%m-%d" : "%H:%M:%S"));
  if (auto* error = std::get_if<ClockFormatError>(&compiled))
    return ParseFailure{formatOffset + error->offset, error->message};
  ClockPart clock{std::move(std::get<std::vector<ClockItem>>(compiled)), utc};
  Part part;
  part.offset = offset;
  // Summed before the items are moved into the part below.
  for (const auto& item : clock.items) {
    part.minLength += ClockItemMinLength(item);
    part.maxLength += ClockItemMaxLength(item);
  }
  part.what = std::move(clock);
  return part;
}

bool IsValueNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// {capture:NAME} or {state:NAME}: NAME of letters, digits and '_'. Its text can be anything of any
// length up to a message's size.
FieldResult ValueField(FieldKind kind, std::optional<std::string_view> name, std::size_t nameOffset,
                       std::size_t offset) {
  const char* field = kind == FieldKind::Capture ? "capture" : "state";
  if (!name || name->empty())
    return ParseFailure{offset,
                        "{" + std::string(field) + "} needs a name, as in {" + field + ":volts}"};
  if (!std::all_of(name->begin(), name->end(), IsValueNameByte))
    return ParseFailure{nameOffset, "a " + std::string(field) +
                                        " name has only letters, digits and '_', not '" +
                                        std::string(*name) + "'"};
  // A name before :: is looked up among types and namespaces only, so ValueField here is the type
  // and not this function.
  const auto source =
      kind == FieldKind::Capture ? ValueField::Source::Capture : ValueField::Source::State;
  return Part{ValuePart{{source, std::string(*name)}}, offset, 0, MaxMessageSize};
}

FieldResult ChecksumField(ChecksumKind kind, const Options& options, std::size_t offset) {
  ChecksumPart checksum{kind, options.Flag("lower"), options.Flag("raw"), options.Flag("le")};
  if (checksum.lower && checksum.raw)
    return ParseFailure{offset, "lower and raw exclude each other: raw bytes have no case"};
  // Hex takes two characters a byte: a two-byte checksum is 4 bytes long as text and 2 raw. The
  // order chosen by `le` does not change the length.
  const auto bytes = static_cast<std::size_t>(ChecksumBytes(kind));
  const std::size_t length = checksum.raw ? bytes : 2 * bytes;
  return Part{checksum, offset, length, length};
}

// The state of the {begin}...{end} ranges while parsing.
struct RangeState {
  bool open = false;
  std::size_t openOffset = 0;
  // Set by the first {end} and never cleared, so several checksums may follow one range.
  bool closed = false;
};

// Walks the template once, left to right. Run holds the cursor `i`, and Escape and Field move it
// past what they read. Literal bytes gather in `literal_` until a field or the end of the text
// flushes them into one part, which keeps the parts in message order. The first failure ends the
// walk. Finish moves the result out, so a parser serves a single Run, and the viewed text must
// outlive it.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::variant<Compiled, ParseFailure> Run() {
    std::size_t i = 0;
    while (i < text_.size()) {
      const char c = text_[i];
      std::optional<ParseFailure> failure;
      if (c == '\\') {
        failure = Escape(i);
      } else if (c == '{' && Next(i) == '{') {
        // Tested before the single brace, so "{{{end}" is a literal brace followed by a field.
        AddByte('{', i);
        i += 2;
      } else if (c == '{') {
        failure = Field(i);
      } else if (c == '}' && Next(i) == '}') {
        AddByte('}', i);
        i += 2;
      } else if (c == '}') {
        failure = ParseFailure{i, "a single '}'; write }} for a literal brace"};
      } else {
        // Line breaks in the text only lay the template out.
        if (c != '\r' && c != '\n') AddByte(c, i);
        ++i;
      }
      if (failure) return *failure;
    }
    // Literal bytes at the end of the text have no field after them to flush them.
    FlushLiteral();
    if (range_.open) return ParseFailure{range_.openOffset, "{begin} is never closed by {end}"};
    return Finish();
  }

 private:
  // The byte after `i`, or -1 at the end. The cast keeps a byte such as 0xFF from reading as -1
  // where char is signed.
  int Next(std::size_t i) const {
    return i + 1 < text_.size() ? static_cast<unsigned char>(text_[i + 1]) : -1;
  }

  // Keeps the offset of the literal's first byte as written. It cannot be worked back from the
  // length, since an escape or doubled brace takes more characters than the byte it makes.
  void AddByte(char byte, std::size_t offset) {
    if (literal_.empty()) literalOffset_ = offset;
    literal_ += byte;
  }

  void FlushLiteral() {
    if (literal_.empty()) return;
    // Taken before the move, which leaves the string in an unspecified state; hence also the clear
    // before reuse.
    const std::size_t length = literal_.size();
    compiled_.parts.push_back({LiteralPart{std::move(literal_)}, literalOffset_, length, length});
    literal_.clear();
  }

  // Reads the escape at `i` and moves past it.
  std::optional<ParseFailure> Escape(std::size_t& i) {
    static constexpr std::pair<char, char> kSimple[] = {
        {'r', '\r'}, {'n', '\n'}, {'t', '\t'}, {'0', '\0'}, {'\\', '\\'}};
    const int e = Next(i);
    for (const auto& [written, byte] : kSimple) {
      if (e != written) continue;
      AddByte(byte, i);
      i += 2;
      return std::nullopt;
    }
    if (e == 'x') {
      // Gives -1 past the end of the text as well as for a non-digit, so a template ending in
      // "\x0" is refused.
      const auto hex = [this](std::size_t at) {
        const char h = at < text_.size() ? text_[at] : '\0';
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      const int high = hex(i + 2);
      const int low = hex(i + 3);
      if (high < 0 || low < 0) return ParseFailure{i, "\\x needs two hex digits, as in \\x03"};
      // For \x41 this is 4 * 16 + 1 = 65.
      AddByte(static_cast<char>(high * 16 + low), i);
      i += 4;
      return std::nullopt;
    }
    if (e < 0)
      return ParseFailure{i, "'\\' at the end of the template; write \\\\ for a backslash"};
    // Shows the character only when it is printable ASCII, keeping control bytes and pieces of
    // multi-byte characters out of the message.
    const std::string seen = e > ' ' && e < 0x7F ? std::string(" \\") + static_cast<char>(e) : "";
    return ParseFailure{i, "unknown escape" + seen + "; known: \\r \\n \\t \\0 \\\\ \\xHH"};
  }

  // Reads the field whose '{' is at `i` and moves past its '}'.
  std::optional<ParseFailure> Field(std::size_t& i) {
    const std::size_t open = i;
    std::size_t close = open + 1;
    // Also stops at '{' and at a line break, so a forgotten '}' is reported at its own field
    // instead of swallowing text up to a later one.
    while (close < text_.size() && text_[close] != '}') {
      const char c = text_[close];
      if (c == '{' || c == '\r' || c == '\n') break;
      ++close;
    }
    if (close >= text_.size() || text_[close] != '}')
      return ParseFailure{open,
                          "field not closed by '}' on its line; write {{ for a literal brace"};
    const std::string_view inside = text_.substr(open + 1, close - open - 1);
    i = close + 1;

    // Only the first colon splits, so {time:%H:%M} keeps "%H:%M" whole.
    const auto colon = inside.find(':');
    const std::string_view name = inside.substr(0, colon);
    std::optional<std::string_view> afterColon;
    if (colon != std::string_view::npos) afterColon = inside.substr(colon + 1);
    // For {ramp:0..5} at offset 0 the colon is 4 into `inside`, so the options begin at 1 + 4 + 1
    // = 6.
    const std::size_t afterColonOffset =
        open + 1 + (colon == std::string_view::npos ? 0 : colon + 1);

    // The nameless checksum entry must be skipped: {} has an empty name too and would otherwise
    // become a checksum with no algorithm.
    std::optional<FieldKind> kind;
    for (const auto& field : kFields)
      if (!field.name.empty() && field.name == name) kind = field.kind;
    // Set whenever the kind ends up as Checksum, which OptionField relies on when it dereferences
    // it.
    const auto checksum = ChecksumByName(name);
    if (checksum) kind = FieldKind::Checksum;
    if (!kind)
      return ParseFailure{open + 1, (name.empty() ? std::string("empty field")
                                                  : "unknown field {" + std::string(name) + "}") +
                                        "; fields: " + KnownFieldNames()};

    // Must run before this field adds its part, or the literal text written ahead of it would land
    // behind it.
    FlushLiteral();
    // A starting value only; each case that reaches the check after the switch overwrites it.
    FieldResult result = ParseFailure{open, {}};
    switch (*kind) {
      case FieldKind::Begin:
      case FieldKind::End:
        if (afterColon)
          return ParseFailure{afterColonOffset, "{" + std::string(name) + "} takes no options"};
        // Mark adds its own part, so range marks leave here without passing through `result`.
        if (auto failure = Mark(*kind == FieldKind::Begin, open)) return failure;
        return std::nullopt;
      case FieldKind::Time:
      case FieldKind::Date:
      case FieldKind::UtcTime:
      case FieldKind::UtcDate: {
        const bool utc = *kind == FieldKind::UtcTime || *kind == FieldKind::UtcDate;
        const bool date = *kind == FieldKind::Date || *kind == FieldKind::UtcDate;
        result = ClockField(afterColon, afterColonOffset, utc, date, open);
        if (!utc) compiled_.hasLocalClock = true;
        break;
      }
      case FieldKind::Capture:
      case FieldKind::State:
        result = ValueField(*kind, afterColon, afterColonOffset, open);
        break;
      case FieldKind::Counter:
      case FieldKind::Ramp:
      case FieldKind::Random:
      case FieldKind::Checksum: {
        // A field without a colon passes an empty list. A counter then keeps its defaults, while
        // ramp and random fail for want of a range.
        auto options =
            ReadOptions(name, afterColon.value_or(""), afterColonOffset, SpecOf(*kind).options);
        if (auto* failure = std::get_if<ParseFailure>(&options)) return *failure;
        result = OptionField(*kind, std::get<Options>(options), checksum, open);
        break;
      }
    }
    if (auto* failure = std::get_if<ParseFailure>(&result)) return *failure;
    compiled_.parts.push_back(std::move(std::get<Part>(result)));
    return std::nullopt;
  }

  // Ranges may follow one another but not nest. A mark is a part of zero length: it tells the
  // shape where a range starts or ends and adds nothing to the message size.
  std::optional<ParseFailure> Mark(bool begin, std::size_t offset) {
    if (begin && range_.open)
      return ParseFailure{offset, "{begin} inside an open range; close it with {end} first"};
    if (!begin && !range_.open) return ParseFailure{offset, "{end} without a {begin} before it"};
    range_.open = begin;
    if (begin) range_.openOffset = offset;
    if (!begin) range_.closed = true;
    compiled_.parts.push_back({RangeMark{begin}, offset, 0, 0});
    return std::nullopt;
  }

  // The field of a kind that takes options, from the options `read`; `checksum` is the algorithm
  // of a checksum field.
  FieldResult OptionField(FieldKind kind, const Options& read,
                          const std::optional<ChecksumKind>& checksum, std::size_t open) {
    switch (kind) {
      case FieldKind::Counter:
        return CounterField(read, open);
      case FieldKind::Ramp:
        return RampField(read, open);
      case FieldKind::Random:
        // Counted even when the field gives its own seed, so adding seed=N to one field leaves the
        // default seeds of the others alone.
        return RandomField(read, open, ++randomFields_);
      case FieldKind::Checksum:
        // Asked first, because `closed` is still true from an earlier range while a second one is
        // open.
        if (range_.open)
          return ParseFailure{open, "a checksum inside an open range; put it after {end}"};
        if (!range_.closed)
          return ParseFailure{open, "a checksum needs a {begin}...{end} range before it"};
        return ChecksumField(*checksum, read, open);
      case FieldKind::Time:
      case FieldKind::Date:
      case FieldKind::UtcTime:
      case FieldKind::UtcDate:
      case FieldKind::Begin:
      case FieldKind::End:
      case FieldKind::Capture:
      case FieldKind::State:
        break;
    }
    return ParseFailure{open, "this field takes no options"};  // the caller never asks for these
  }

  // Only the shortest size can refuse a template. The longest is just recorded and may pass
  // MaxMessageSize, as it does with two {capture} fields.
  std::variant<Compiled, ParseFailure> Finish() {
    std::size_t minSize = 0;
    std::size_t maxSize = 0;
    for (const auto& part : compiled_.parts) {
      minSize += part.minLength;
      maxSize += part.maxLength;
      // Tested after each part, so the refusal points at the part that crosses the limit.
      if (minSize > MaxMessageSize)
        return ParseFailure{part.offset, "the message is at least " + std::to_string(minSize) +
                                             " bytes up to here, more than the " +
                                             std::to_string(MaxMessageSize) +
                                             " a message can hold"};
    }
    compiled_.minSize = minSize;
    compiled_.maxSize = maxSize;
    // Needs the finished parts in message order, as BuildShape turns them into elements one after
    // another.
    compiled_.shape = BuildShape(compiled_.parts);
    return std::move(compiled_);
  }

  std::string_view text_;
  Compiled compiled_;
  std::string literal_;
  std::size_t literalOffset_ = 0;
  RangeState range_;
  std::uint64_t randomFields_ = 0;
};

}  // namespace
}  // namespace detail

std::string FormatError(const TemplateError& error) {
  if (error.line == 0) return error.message;
  return std::to_string(error.line) + ":" + std::to_string(error.column) + ": " + error.message;
}

namespace {

// The 1-based line and column of `offset` in `text`. A line ends at LF, CR or CR LF, as a template
// may be written on any system.
std::pair<std::size_t, std::size_t> LineAndColumn(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t lineStart = 0;
  for (std::size_t at = 0; at < offset && at < text.size(); ++at) {
    if (text[at] == '\r' && at + 1 < offset && text[at + 1] == '\n') ++at;
    if (text[at] == '\r' || text[at] == '\n') {
      ++line;
      lineStart = at + 1;
    }
  }
  // The column counts bytes, so a multi-byte character before the place adds more than one.
  return {line, offset - lineStart + 1};
}

}  // namespace

// Offsets become lines and columns here alone, which spares the parser from tracking lines.
std::variant<MessageTemplate, TemplateError> ParseTemplate(std::string_view text) {
  auto parsed = detail::Parser(text).Run();
  if (auto* failure = std::get_if<detail::ParseFailure>(&parsed)) {
    TemplateError error;
    std::tie(error.line, error.column) = LineAndColumn(text, failure->offset);
    error.message = std::move(failure->message);
    return error;
  }
  auto compiled = std::make_shared<detail::Compiled>(std::move(std::get<detail::Compiled>(parsed)));
  compiled->source = text;
  return MessageTemplate(std::move(compiled));
}

std::variant<MessageTemplate, TemplateError> LoadTemplateFile(const std::string& path) {
  const FileText file = ReadTextFile(path);
  if (!file.bytes)
    return TemplateError{0, 0, "cannot read the template file " + path + ": " + file.error};
  return ParseTemplate(*file.bytes);
}

}  // namespace brannoc::tpl
