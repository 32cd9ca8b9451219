/*
 * Turns TOML into a LineDeclaration, checking ranges and conflicts on the way. LoadDeclaration
 * reads a file and hands its text to ParseDeclaration, which parses it and passes the root table
 * to DeclarationOf. From there the conversion descends from the line to its slaves and from each
 * slave to its values. A helper that meets something wrong calls Refuse, which throws
 * toml_file::Refused; DeclarationOf catches that and returns its FileError, so the first refusal
 * ends the work and no half-built declaration gets out.
 */
#include "transmit/modbus/declaration_file.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>

#include "platform/file_text.h"
#include "platform/toml_reader.h"
#include "transmit/modbus/declaration_toml.h"
#include "transmit/modbus/protocol.h"
#include "transmit/template/reply_fault_file.h"

namespace brannoc::modbus {

namespace {

using toml_file::FlagOf;
using toml_file::LineOf;
using toml_file::OnlyKeys;
using toml_file::Refuse;
using toml_file::TablesOf;

// Null when the key is absent; callers then keep the default or refuse the table.
const toml::node* Key(const toml::table& table, std::string_view name) {
  return table.get(name);
}

std::string TextKey(const toml::node& node, std::string_view name) {
  return toml_file::TextOf(node, name);
}

bool FlagKey(const toml::node& node, std::string_view name) {
  return FlagOf(node, name);
}

double RealKey(const toml::node& node, std::string_view name) {
  return toml_file::NumberOf(node, name);
}

// A whole number from `low` to `high`.
std::int64_t WholeKey(const toml::node& node, std::string_view name, std::int64_t low,
                      std::int64_t high) {
  return toml_file::WholeOf(node, name, low, high);
}

// Milliseconds, whole or not, from 0 to a minute, as microseconds.
std::chrono::microseconds MillisecondsOf(const toml::node& node, double value,
                                         std::string_view name) {
  // Written as a negation so that NaN, which fails both comparisons, is refused as well.
  if (!(value >= 0 && value <= 60'000))
    Refuse(node, std::string(name) + " must be from 0 to 60000 milliseconds");
  // Rounds to the nearest microsecond: 1.5 ms gives 1500 and 0.0004 ms gives 0.
  return std::chrono::microseconds(std::llround(value * 1000));
}

// A number of milliseconds as an older declaration wrote it, in a duration's words: "15ms".
std::string MillisecondsText(const toml::node* node, std::string_view fallback) {
  if (node == nullptr) return std::string(fallback);
  if (const auto* whole = node->as_integer()) return std::to_string(whole->get()) + "ms";
  if (const auto* real = node->as_floating_point()) {
    // The stream prints 2.5 as "2.5", where std::to_string would give "2.500000".
    std::ostringstream out;
    out << real->get() << "ms";
    return out.str();
  }
  return std::string(fallback);
}

// Refuses the keys an older declaration wrote a slave's delay and faults with, naming what
// replaced each: `delay_ms = "15..40"` is now `delay = "15ms..40ms"`, `delay_seed` is `seed`, and
// a [[slave.fault]] table is a text in `fault`.
void RefuseOlderSpellings(const toml::table& slave) {
  if (const toml::node* old = Key(slave, "delay_ms")) {
    std::string now = MillisecondsText(old, "15ms..40ms");
    if (const auto* text = old->as_string()) {
      const std::string range = text->get();
      const auto dots = range.find("..");
      // "15..40" splits at its dots into "15ms.." and "40ms"; a text without dots gets the sample
      // range instead.
      now = dots == std::string::npos
                ? "15ms..40ms"
                : range.substr(0, dots) + "ms.." + range.substr(dots + 2) + "ms";
    }
    Refuse(*old, "delay_ms is now delay = \"" + now + "\"");
  }
  if (const toml::node* old = Key(slave, "delay_seed"))
    Refuse(*old, "delay_seed is now seed = N, beside the delay");
  const toml::node* faults = Key(slave, "fault");
  const toml::array* array = faults ? faults->as_array() : nullptr;
  // `fault` is also the present key, so only a non-empty array of tables counts as the older form.
  // A text or a list of texts passes through to FaultsOf.
  if (!array || !array->is_array_of_tables() || array->empty()) return;
  const toml::table& old = *array->get(0)->as_table();
  // Each part starts from a default, so the advice is a whole fault text even when the old table
  // leaves keys out. For example kind = "late", late_ms = 250 and every = 5 come to
  // "late=250ms/every=5".
  std::string kind = "no-reply";
  if (const toml::node* node = Key(old, "kind"); node && node->is_string())
    kind = node->as_string()->get() == "bad-crc" ? "checksum" : node->as_string()->get();
  if (kind == "late") kind += "=" + MillisecondsText(Key(old, "late_ms"), "300ms");
  if (const toml::node* code = Key(old, "code"); code && code->is_integer() && kind == "exception")
    kind += "=" + std::to_string(code->as_integer()->get());
  std::string pick = "every=10";
  if (const toml::node* every = Key(old, "every"); every && every->is_integer())
    pick = "every=" + std::to_string(every->as_integer()->get());
  // A probability replaces the `every` part when both are present: 0.05 with seed = 3 gives
  // "chance=0.05/seed=3".
  if (const toml::node* chance = Key(old, "probability"); chance && chance->is_number()) {
    std::ostringstream out;
    out << "chance=" << chance->value_or(0.0);
    if (const toml::node* seed = Key(old, "seed"); seed && seed->is_integer())
      out << "/seed=" << seed->as_integer()->get();
    pick = out.str();
  }
  Refuse(old, "[[slave.fault]] is now a text in the [[slave]]: fault = \"" + kind + "/" + pick +
                  "\" (a list of them for more than one)");
}

// A slave's faults: one text, or a list of them, the first that picks a request applying. Every
// kind of fault a reply can have is a Modbus reply's.
std::vector<tpl::ReplyFault> FaultsOf(const toml::node& node) {
  using Kind = tpl::ReplyFault::Kind;
  static constexpr Kind kEvery[] = {Kind::NoReply,  Kind::Late,    Kind::Checksum,
                                    Kind::Truncate, Kind::WrongId, Kind::Exception};
  const auto one = [](const toml::node& text) { return tpl::FaultOf(text, kEvery, ""); };
  std::vector<tpl::ReplyFault> faults;
  if (const toml::array* list = node.as_array()) {
    for (const toml::node& text : *list) faults.push_back(one(text));
  } else {
    faults.push_back(one(node));
  }
  // A text that comes to Kind::None leaves no entry, so a list of nothing else ends as empty as a
  // slave without `fault`.
  std::erase_if(faults, [](const tpl::ReplyFault& fault) { return fault.kind == Kind::None; });
  return faults;
}

ValueType TypeOf(const toml::node& node, bool bits) {
  const std::string name = TextKey(node, "type");
  const auto* found = std::find_if(std::begin(kTypes), std::end(kTypes),
                                   [&](const TypeInfo& info) { return info.name == name; });
  if (found == std::end(kTypes)) {
    Refuse(node,
           "unknown type \"" + name + "\": write bit, u16, i16, u32, i32, f32, u64, i64 or f64");
  }
  // The two sides must agree: u16 under coils has `bits` true but is not Bit, and bit under
  // holding is the reverse, so both are refused.
  if (bits != (found->type == ValueType::Bit))
    Refuse(node, bits ? "coils and discrete inputs hold bits: type = \"bit\" or none"
                      : "registers hold numbers: type bit is for coils and discrete inputs");
  return found->type;
}

// Keeps the kind of number TOML gave: 230 stays an integer, 230.0 a double, and true becomes the
// integer 1.
Number ValueOf(const toml::node& node) {
  if (const auto* whole = node.as_integer()) return whole->get();
  if (const auto* real = node.as_floating_point()) return real->get();
  if (const auto* flag = node.as_boolean()) return std::int64_t{flag->get() ? 1 : 0};
  Refuse(node, "value must be a number (or true or false for a bit)");
}

ValueSource SourceOf(const toml::node& node) {
  const std::string text = TextKey(node, "source");
  // The text is wrapped in one pair of braces below; a brace inside it could close that field
  // early or open another.
  if (text.find_first_of("{}") != std::string::npos)
    Refuse(node, "source is one field without braces, as in \"ramp:228.0..232.0 step=0.5\"");
  auto parsed = tpl::ParseTemplate("{" + text + "}");
  if (const auto* refused = std::get_if<tpl::TemplateError>(&parsed))
    Refuse(node, "source: " + refused->message);
  // Both forms are kept: the text is what SameValue compares, the parsed field is what gets
  // filled.
  ValueSource source{text, std::get<tpl::MessageTemplate>(std::move(parsed))};
  tpl::FillContext first;
  first.localOffset = std::chrono::seconds{0};
  // One trial fill, so that a source printing something other than a number is refused at loading
  // and not met while the line runs.
  if (!ReadNumber(source.field.Fill(first).bytes))
    Refuse(node, "source \"" + text +
                     "\" does not print a number: use counter, ramp, random or a time of digits "
                     "such as utctime:%s");
  return source;
}

ValueDeclaration ValueOf(const toml::table& table, const TableInfo& where) {
  OnlyKeys(
      table, "a value",
      {"name", "address", "count", "type", "words", "value", "source", "writable", "min", "max"});
  ValueDeclaration value;
  value.table = where.table;
  value.fileLine = LineOf(table.source());
  // The default follows the table, so Cells() and the bit check hold for a value that gives no
  // type.
  value.type = where.bits ? ValueType::Bit : ValueType::U16;
  if (const toml::node* name = Key(table, "name")) value.name = TextKey(*name, "name");
  const toml::node* address = Key(table, "address");
  if (!address) Refuse(table, "a value needs an address (0 to 65535)");
  value.address = static_cast<std::uint16_t>(WholeKey(*address, "address", 0, 0xFFFF));
  if (const toml::node* count = Key(table, "count"))
    value.count = static_cast<std::uint32_t>(WholeKey(*count, "count", 1, 0x10000));
  if (const toml::node* type = Key(table, "type")) value.type = TypeOf(*type, where.bits);
  if (const toml::node* words = Key(table, "words")) {
    const std::string order = TextKey(*words, "words");
    if (order != "high-first" && order != "low-first")
      Refuse(*words, "words must be \"high-first\" or \"low-first\"");
    value.order = order == "high-first" ? WordOrder::HighFirst : WordOrder::LowFirst;
  }
  // Checked once count and type are known, since Cells() uses both, and in 32 bits so the sum
  // cannot wrap. The end is exclusive: an f32 of two registers at 65534 ends at 65536 and passes,
  // while at 65535 it ends at 65537 and is refused.
  if (std::uint32_t{value.address} + value.Cells() > 0x10000)
    Refuse(table, "the value runs past address 65535");

  const toml::node* fixed = Key(table, "value");
  const toml::node* source = Key(table, "source");
  if (fixed && source) Refuse(*source, "a value is fixed (value =) or moving (source =), not both");
  if (fixed) value.initial = ValueOf(*fixed);
  if (source) value.source = SourceOf(*source);
  if (const toml::node* writable = Key(table, "writable")) {
    value.writable = FlagKey(*writable, "writable");
    // Only writable = true is refused here; writable = false may stand in any table and beside a
    // source.
    if (value.writable && !where.masterWrites)
      Refuse(*writable, "the master cannot write " + std::string(where.key) +
                            ": only coils and holding registers are writable");
    if (value.writable && source) Refuse(*writable, "a moving value (source =) cannot be writable");
  }
  // Each pair points at the field to set, so one body serves both bounds. This has to follow the
  // reading of `writable`, which the bounds depend on.
  for (const auto& [key, bound] : {std::pair{"min", &value.min}, std::pair{"max", &value.max}}) {
    const toml::node* node = Key(table, key);
    if (!node) continue;
    if (!value.writable)
      Refuse(*node, std::string(key) + " bounds what the master writes: it needs writable = true");
    *bound = RealKey(*node, key);
  }
  // The default initial is tested too: writable with min = 10 and no `value` starts at 0 and is
  // refused, at the table's line because there is no `value` node to point at.
  const double initial = RealOf(value.initial);
  if ((value.min && initial < *value.min) || (value.max && initial > *value.max))
    Refuse(fixed ? *fixed : static_cast<const toml::node&>(table),
           "the value lies outside its own min and max");
  return value;
}

// Refuses the first value that overlaps one declared before it in the same table.
void CheckOverlaps(const SlaveDeclaration& slave) {
  for (const TableInfo& table : kTables) {
    std::vector<const ValueDeclaration*> values;
    for (const ValueDeclaration& value : slave.values)
      if (value.table == table.table) values.push_back(&value);
    // Once sorted by address, comparing neighbours is enough: the first overlap throws, so
    // everything before the current pair is already known to be disjoint.
    std::sort(values.begin(), values.end(),
              [](const auto* a, const auto* b) { return a->address < b->address; });
    for (std::size_t k = 1; k < values.size(); ++k) {
      const ValueDeclaration& before = *values[k - 1];
      const ValueDeclaration& after = *values[k];
      // The end is exclusive: two-register values at 0 and 2 pass, since 0 + 2 <= 2, but at 0 and
      // 1 they overlap.
      if (std::uint32_t{before.address} + before.Cells() <= after.address) continue;
      // Sorting lost the order of declaration, so the file lines decide which value is blamed.
      // When both stand on one line, the one sorted second counts as the later.
      const ValueDeclaration& later = before.fileLine > after.fileLine ? before : after;
      const ValueDeclaration& earlier = before.fileLine > after.fileLine ? after : before;
      Refuse(later.fileLine, std::string(table.key) + " address " + std::to_string(later.address) +
                                 " overlaps the value declared on line " +
                                 std::to_string(earlier.fileLine));
    }
  }
}

SlaveDeclaration SlaveOf(const toml::table& table) {
  // Must come before OnlyKeys, whose list lacks delay_ms and delay_seed and would refuse them
  // without naming their replacements.
  RefuseOlderSpellings(table);
  OnlyKeys(table, "a [[slave]]",
           {"id", "shared", "delay", "seed", "fault", "coils", "discrete", "holding", "input"});
  SlaveDeclaration slave;
  slave.fileLine = LineOf(table.source());
  const toml::node* id = Key(table, "id");
  if (!id) Refuse(table, "a slave needs an id (1 to 247)");
  slave.id = static_cast<std::uint8_t>(WholeKey(*id, "id", 1, kLastSlaveId));
  if (const toml::node* shared = Key(table, "shared")) slave.shared = FlagKey(*shared, "shared");
  // The seed has a key of its own beside the delay, so it is read first and handed to DelayOf.
  const std::uint64_t seed = tpl::DelaySeedOf(table, 1);
  if (const toml::node* delay = Key(table, "delay")) slave.delay = tpl::DelayOf(*delay, seed);
  if (const toml::node* faults = Key(table, "fault")) slave.faults = FaultsOf(*faults);
  for (const TableInfo& where : kTables) {
    const auto values = TablesOf(table, where.key);
    // The tables the master cannot write are the discrete inputs and input registers, which in a
    // shared slave are views of coils and holding registers and so hold no values themselves.
    if (slave.shared && !where.masterWrites && !values.empty())
      Refuse(*values.front(), "a shared slave reads " + std::string(where.key) + " from " +
                                  (where.bits ? "coils" : "holding") + ": declare them there");
    for (const toml::table* value : values) slave.values.push_back(ValueOf(*value, where));
  }
  // Runs after all the tables are gathered, because a slave keeps its values in one list.
  CheckOverlaps(slave);
  return slave;
}

LineDeclaration ConvertDeclaration(const toml::table& document) {
  OnlyKeys(document, "a Modbus declaration", {"protocol", "silence_floor_ms", "slave"});
  const toml::node* protocol = Key(document, "protocol");
  if (!protocol || TextKey(*protocol, "protocol") != "modbus-rtu")
    Refuse(protocol ? LineOf(*protocol) : 1,
           "a Modbus declaration starts with protocol = \"modbus-rtu\"");
  LineDeclaration line;
  if (const toml::node* floor = Key(document, "silence_floor_ms"))
    line.silenceFloor =
        MillisecondsOf(*floor, RealKey(*floor, "silence_floor_ms"), "silence_floor_ms");
  std::set<std::uint8_t> ids;
  for (const toml::table* table : TablesOf(document, "slave")) {
    SlaveDeclaration slave = SlaveOf(*table);
    // insert reports false for an id already in the set, so the refusal falls on the later of the
    // two slaves.
    if (!ids.insert(slave.id).second)
      Refuse(*table, "a second slave has id " + std::to_string(slave.id));
    line.slaves.push_back(std::move(slave));
  }
  if (line.slaves.empty()) Refuse(1, "the declaration has no [[slave]]");
  return line;
}

}  // namespace

std::variant<LineDeclaration, FileError> DeclarationOf(const toml::table& document) {
  try {
    // Any exception other than Refused passes on to the caller.
    return ConvertDeclaration(document);
  } catch (const toml_file::Refused& refused) {
    return refused.error;
  }
}

std::variant<LineDeclaration, FileError> ParseDeclaration(std::string_view text) {
  auto parsed = toml_file::ParseToml(text, kAsciiAdvice);
  // A syntax error is returned as it came, before any key is looked at.
  if (auto* refused = std::get_if<FileError>(&parsed)) return std::move(*refused);
  return DeclarationOf(std::get<toml::table>(parsed));
}

std::variant<LineDeclaration, FileError> LoadDeclaration(const std::string& path) {
  const FileText file = ReadTextFile(path);
  if (!file.bytes) return FileError{0, "cannot read the file: " + file.error};
  // The text goes on as a view into `file`, which lives until the parse has returned.
  return ParseDeclaration(*file.bytes);
}

}  // namespace brannoc::modbus
