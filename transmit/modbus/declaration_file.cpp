#include "transmit/modbus/declaration_file.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <set>

#include "platform/file_text.h"
#include "platform/toml_ascii.h"
#include "transmit/modbus/protocol.h"

namespace brannoc::modbus {

namespace {

// A refusal on its way out of the conversion.
struct Refused {
  DeclarationError error;
};

std::uint32_t LineOf(const toml::source_region& source) {
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(source.begin.line));
}

[[noreturn]] void Refuse(const toml::node& where, std::string message) {
  throw Refused{{LineOf(where.source()), std::move(message)}};
}

// Refuses any key of `table` not in `known`, naming those it takes.
void OnlyKeys(const toml::table& table, std::string_view what,
              std::initializer_list<std::string_view> known) {
  for (auto&& [key, value] : table) {
    if (std::find(known.begin(), known.end(), key.str()) != known.end()) continue;
    std::string names;
    for (const std::string_view name : known)
      names += (names.empty() ? "" : ", ") + std::string(name);
    throw Refused{{LineOf(key.source()), "unknown key " + std::string(key.str()) + " (" +
                                             std::string(what) + " takes " + names + ")"}};
  }
}

const toml::node* Key(const toml::table& table, std::string_view name) {
  return table.get(name);
}

std::string TextKey(const toml::node& node, std::string_view name) {
  if (const auto* text = node.as_string()) return text->get();
  Refuse(node, std::string(name) + " must be a text");
}

bool FlagKey(const toml::node& node, std::string_view name) {
  if (const auto* flag = node.as_boolean()) return flag->get();
  Refuse(node, std::string(name) + " must be true or false");
}

double RealKey(const toml::node& node, std::string_view name) {
  if (const auto* real = node.as_floating_point()) return real->get();
  if (const auto* whole = node.as_integer()) return static_cast<double>(whole->get());
  Refuse(node, std::string(name) + " must be a number");
}

// A whole number from `low` to `high`.
std::int64_t WholeKey(const toml::node& node, std::string_view name, std::int64_t low,
                      std::int64_t high) {
  const auto* whole = node.as_integer();
  if (!whole || whole->get() < low || whole->get() > high)
    Refuse(node, std::string(name) + " must be a whole number from " + std::to_string(low) +
                     " to " + std::to_string(high));
  return whole->get();
}

// Milliseconds, whole or not, from 0 to a minute, as microseconds.
std::chrono::microseconds MillisecondsOf(const toml::node& node, double value,
                                         std::string_view name) {
  if (!(value >= 0 && value <= 60'000))
    Refuse(node, std::string(name) + " must be from 0 to 60000 milliseconds");
  return std::chrono::microseconds(std::llround(value * 1000));
}

// The array of tables under `name` (each an element of [[name]]), or none.
std::vector<const toml::table*> Tables(const toml::table& table, std::string_view name) {
  std::vector<const toml::table*> tables;
  const toml::node* node = Key(table, name);
  if (!node) return tables;
  const toml::array* array = node->as_array();
  if (!array) Refuse(*node, std::string(name) + " must be [[" + std::string(name) + "]] tables");
  for (const toml::node& entry : *array) {
    const toml::table* element = entry.as_table();
    if (!element)
      Refuse(entry, std::string(name) + " must be [[" + std::string(name) + "]] tables");
    tables.push_back(element);
  }
  return tables;
}

Delay DelayKey(const toml::table& table) {
  Delay delay;
  if (const toml::node* seed = Key(table, "delay_seed"))
    delay.seed = static_cast<std::uint64_t>(WholeKey(*seed, "delay_seed", 0, INT64_MAX));
  const toml::node* node = Key(table, "delay_ms");
  if (!node) return delay;
  if (const auto* text = node->as_string()) {
    const std::string range = text->get();
    const auto dots = range.find("..");
    const auto low = dots == std::string::npos ? std::nullopt : ReadNumber(range.substr(0, dots));
    const auto high = dots == std::string::npos ? std::nullopt : ReadNumber(range.substr(dots + 2));
    if (!low || !high)
      Refuse(*node, "delay_ms must be a number of milliseconds or a range such as \"15..40\"");
    delay.low = MillisecondsOf(*node, RealOf(*low), "delay_ms");
    delay.high = MillisecondsOf(*node, RealOf(*high), "delay_ms");
    if (delay.low > delay.high) Refuse(*node, "delay_ms must name the shorter delay first");
    return delay;
  }
  delay.low = delay.high = MillisecondsOf(*node, RealKey(*node, "delay_ms"), "delay_ms");
  return delay;
}

// The fault kinds a declaration names, as FaultName writes them.
constexpr FaultKind kFaultKinds[] = {FaultKind::NoReply, FaultKind::Late, FaultKind::BadCrc,
                                     FaultKind::WrongId, FaultKind::Exception};

FaultRule FaultOf(const toml::table& table) {
  OnlyKeys(table, "a [[slave.fault]]", {"kind", "every", "probability", "seed", "code", "late_ms"});
  FaultRule rule;
  const toml::node* kind = Key(table, "kind");
  if (!kind) Refuse(table, "a fault needs a kind: no-reply, late, bad-crc, wrong-id or exception");
  const std::string name = TextKey(*kind, "kind");
  const auto* found = std::find_if(std::begin(kFaultKinds), std::end(kFaultKinds),
                                   [&](FaultKind known) { return FaultName(known) == name; });
  if (found == std::end(kFaultKinds))
    Refuse(*kind, "unknown fault kind \"" + name +
                      "\": write no-reply, late, bad-crc, wrong-id or exception");
  rule.kind = *found;

  const toml::node* every = Key(table, "every");
  const toml::node* probability = Key(table, "probability");
  if ((every == nullptr) == (probability == nullptr))
    Refuse(table, "a fault needs either every = N or probability = P (from 0 to 1)");
  if (every) rule.every = static_cast<std::uint64_t>(WholeKey(*every, "every", 1, INT64_MAX));
  if (probability) {
    rule.probability = RealKey(*probability, "probability");
    if (!(rule.probability >= 0 && rule.probability <= 1))
      Refuse(*probability, "probability must be from 0 to 1");
  }
  if (const toml::node* seed = Key(table, "seed")) {
    if (every) Refuse(*seed, "seed goes with probability, not with every");
    rule.seed = static_cast<std::uint64_t>(WholeKey(*seed, "seed", 0, INT64_MAX));
  }

  const toml::node* code = Key(table, "code");
  if (code && rule.kind != FaultKind::Exception)
    Refuse(*code, "code goes with kind = \"exception\"");
  if (code) {
    const auto value = WholeKey(*code, "code", 4, 6);
    if (value == 5) Refuse(*code, "code must be 4 (server device failure) or 6 (server busy)");
    rule.exception = static_cast<std::uint8_t>(value);
  }
  const toml::node* late = Key(table, "late_ms");
  if ((late != nullptr) != (rule.kind == FaultKind::Late))
    Refuse(late ? *late : static_cast<const toml::node&>(table),
           "kind = \"late\" takes late_ms, the extra delay, and no other kind does");
  if (late) rule.late = MillisecondsOf(*late, RealKey(*late, "late_ms"), "late_ms");
  return rule;
}

ValueType TypeOf(const toml::node& node, bool bits) {
  const std::string name = TextKey(node, "type");
  const auto* found = std::find_if(std::begin(kTypes), std::end(kTypes),
                                   [&](const TypeInfo& info) { return info.name == name; });
  if (found == std::end(kTypes)) {
    Refuse(node,
           "unknown type \"" + name + "\": write bit, u16, i16, u32, i32, f32, u64, i64 or f64");
  }
  if (bits != (found->type == ValueType::Bit))
    Refuse(node, bits ? "coils and discrete inputs hold bits: type = \"bit\" or none"
                      : "registers hold numbers: type bit is for coils and discrete inputs");
  return found->type;
}

Number ValueOf(const toml::node& node) {
  if (const auto* whole = node.as_integer()) return whole->get();
  if (const auto* real = node.as_floating_point()) return real->get();
  if (const auto* flag = node.as_boolean()) return std::int64_t{flag->get() ? 1 : 0};
  Refuse(node, "value must be a number (or true or false for a bit)");
}

ValueSource SourceOf(const toml::node& node) {
  const std::string text = TextKey(node, "source");
  if (text.find_first_of("{}") != std::string::npos)
    Refuse(node, "source is one field without braces, as in \"ramp:228.0..232.0 step=0.5\"");
  auto parsed = tpl::ParseTemplate("{" + text + "}");
  if (const auto* refused = std::get_if<tpl::TemplateError>(&parsed))
    Refuse(node, "source: " + refused->message);
  ValueSource source{text, std::get<tpl::MessageTemplate>(std::move(parsed))};
  tpl::FillContext first;
  first.localOffset = std::chrono::seconds{0};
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
  if (std::uint32_t{value.address} + value.Cells() > 0x10000)
    Refuse(table, "the value runs past address 65535");

  const toml::node* fixed = Key(table, "value");
  const toml::node* source = Key(table, "source");
  if (fixed && source) Refuse(*source, "a value is fixed (value =) or moving (source =), not both");
  if (fixed) value.initial = ValueOf(*fixed);
  if (source) value.source = SourceOf(*source);
  if (const toml::node* writable = Key(table, "writable")) {
    value.writable = FlagKey(*writable, "writable");
    if (value.writable && !where.masterWrites)
      Refuse(*writable, "the master cannot write " + std::string(where.key) +
                            ": only coils and holding registers are writable");
    if (value.writable && source) Refuse(*writable, "a moving value (source =) cannot be writable");
  }
  for (const auto& [key, bound] : {std::pair{"min", &value.min}, std::pair{"max", &value.max}}) {
    const toml::node* node = Key(table, key);
    if (!node) continue;
    if (!value.writable)
      Refuse(*node, std::string(key) + " bounds what the master writes: it needs writable = true");
    *bound = RealKey(*node, key);
  }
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
    std::sort(values.begin(), values.end(),
              [](const auto* a, const auto* b) { return a->address < b->address; });
    for (std::size_t k = 1; k < values.size(); ++k) {
      const ValueDeclaration& before = *values[k - 1];
      const ValueDeclaration& after = *values[k];
      if (std::uint32_t{before.address} + before.Cells() <= after.address) continue;
      const ValueDeclaration& later = before.fileLine > after.fileLine ? before : after;
      const ValueDeclaration& earlier = before.fileLine > after.fileLine ? after : before;
      throw Refused{{later.fileLine, std::string(table.key) + " address " +
                                         std::to_string(later.address) +
                                         " overlaps the value declared on line " +
                                         std::to_string(earlier.fileLine)}};
    }
  }
}

SlaveDeclaration SlaveOf(const toml::table& table) {
  OnlyKeys(
      table, "a [[slave]]",
      {"id", "shared", "delay_ms", "delay_seed", "fault", "coils", "discrete", "holding", "input"});
  SlaveDeclaration slave;
  slave.fileLine = LineOf(table.source());
  const toml::node* id = Key(table, "id");
  if (!id) Refuse(table, "a slave needs an id (1 to 247)");
  slave.id = static_cast<std::uint8_t>(WholeKey(*id, "id", 1, kLastSlaveId));
  if (const toml::node* shared = Key(table, "shared")) slave.shared = FlagKey(*shared, "shared");
  slave.delay = DelayKey(table);
  for (const toml::table* fault : Tables(table, "fault")) slave.faults.push_back(FaultOf(*fault));
  for (const TableInfo& where : kTables) {
    const auto values = Tables(table, where.key);
    if (slave.shared && !where.masterWrites && !values.empty())
      Refuse(*values.front(), "a shared slave reads " + std::string(where.key) + " from " +
                                  (where.bits ? "coils" : "holding") + ": declare them there");
    for (const toml::table* value : values) slave.values.push_back(ValueOf(*value, where));
  }
  CheckOverlaps(slave);
  return slave;
}

LineDeclaration DeclarationOf(const toml::table& document) {
  OnlyKeys(document, "a Modbus declaration", {"protocol", "silence_floor_ms", "slave"});
  const toml::node* protocol = Key(document, "protocol");
  if (!protocol || TextKey(*protocol, "protocol") != "modbus-rtu")
    throw Refused{{protocol ? LineOf(protocol->source()) : 1,
                   "a Modbus declaration starts with protocol = \"modbus-rtu\""}};
  LineDeclaration line;
  if (const toml::node* floor = Key(document, "silence_floor_ms"))
    line.silenceFloor =
        MillisecondsOf(*floor, RealKey(*floor, "silence_floor_ms"), "silence_floor_ms");
  std::set<std::uint8_t> ids;
  for (const toml::table* table : Tables(document, "slave")) {
    SlaveDeclaration slave = SlaveOf(*table);
    if (!ids.insert(slave.id).second)
      Refuse(*table, "a second slave has id " + std::to_string(slave.id));
    line.slaves.push_back(std::move(slave));
  }
  if (line.slaves.empty()) throw Refused{{1, "the declaration has no [[slave]]"}};
  return line;
}

}  // namespace

std::string DescribeDeclarationError(const std::string& path, const DeclarationError& error) {
  std::string text = path;
  if (error.line > 0) {
    text += ':';
    text += std::to_string(error.line);
  }
  text += ": ";
  text += error.message;
  return text;
}

bool DeclaresProtocol(std::string_view text) {
  auto ascii = AsciiForTomlReader(text);
  if (!std::holds_alternative<std::string>(ascii)) return false;
  try {
    return toml::parse(std::get<std::string>(ascii)).contains("protocol");
  } catch (const toml::parse_error&) {
    return false;
  }
}

std::variant<LineDeclaration, DeclarationError> ParseDeclaration(std::string_view text) {
  auto ascii = AsciiForTomlReader(text);
  if (const auto* refused = std::get_if<NonAsciiByte>(&ascii))
    return DeclarationError{refused->line,
                            "a character that is not ASCII: write names and sources in ASCII"};
  toml::table document;
  try {
    document = toml::parse(std::get<std::string>(ascii));
  } catch (const toml::parse_error& error) {
    return DeclarationError{LineOf(error.source()), std::string(error.description())};
  }
  try {
    return DeclarationOf(document);
  } catch (const Refused& refused) {
    return refused.error;
  }
}

std::variant<LineDeclaration, DeclarationError> LoadDeclaration(const std::string& path) {
  const FileText file = ReadTextFile(path);
  if (!file.bytes) return DeclarationError{0, "cannot read the file: " + file.error};
  return ParseDeclaration(*file.bytes);
}

}  // namespace brannoc::modbus
