/*
 * Turns the JSON arguments of a control request into typed calls on whichever engine the line
 * holds, and the engine's results back into JSON. The argument readers give nullopt for an absent
 * member and throw a malformed CommandRefused for one of the wrong type or range, while Taken and
 * ThrowIf pass on an engine's own refusal as one that is not malformed. Arguments are read and
 * converted before the call that changes the engine, so a malformed request leaves it as it was.
 */
#include "cli/bench/engine_commands.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <variant>
#include <vector>

#include "transmit/modbus/values.h"
#include "transmit/template/line_control.h"

namespace brannoc::cli {
namespace {

using Json = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;

// Joins one lambda per engine type into a single callable for std::visit. A type added to the
// variant without a lambda that accepts it fails to compile, so no engine can be forgotten here.
template <class... Ways>
struct Overloaded : Ways... {
  using Ways::operator()...;
};
template <class... Ways>
Overloaded(Ways...) -> Overloaded<Ways...>;

// The value of a variant that may hold a refusal; the refusal thrown.
template <class Value>
Value Taken(std::variant<Value, tpl::Refused> result) {
  // Thrown without the malformed flag: the request was well formed, but the engine would not carry
  // it out.
  if (auto* refused = std::get_if<tpl::Refused>(&result)) throw CommandRefused(refused->words);
  return std::get<Value>(std::move(result));
}

void ThrowIf(const std::optional<tpl::Refused>& refused) {
  if (refused) throw CommandRefused(refused->words);
}

// The request's member `key` as a text, or nullopt when absent.
std::optional<std::string> TextArgument(const nlohmann::json& request, const char* key) {
  const auto found = request.find(key);
  if (found == request.end()) return std::nullopt;
  if (!found->is_string()) throw CommandRefused(std::string(key) + " must be a text", true);
  return found->get<std::string>();
}

// The request's member `key` as a whole number from `least` to `most`, or nullopt when absent.
std::optional<std::int64_t> WholeArgument(const nlohmann::json& request, const char* key,
                                          std::int64_t least, std::int64_t most) {
  const auto found = request.find(key);
  if (found == request.end()) return std::nullopt;
  // A JSON number above the int64 range turns negative in get, and the callers' least of 0 or 1
  // then refuses it.
  if (!found->is_number_integer() || found->get<std::int64_t>() < least ||
      found->get<std::int64_t>() > most)
    throw CommandRefused(std::string(key) + " must be a whole number from " +
                             std::to_string(least) + " to " + std::to_string(most),
                         true);
  return found->get<std::int64_t>();
}

Json NumberJson(const modbus::Number& number) {
  return std::visit([](auto value) { return Json(value); }, number);
}

// A number given in JSON: a JSON number, or a text that reads as one.
modbus::Number NumberOf(const nlohmann::json& value, const std::string& name) {
  // The unsigned test must come first, because is_number_integer is also true for unsigned
  // numbers: 18446744073709551615 would otherwise be read as -1.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return value.get<double>();
  if (value.is_string())
    if (auto number = modbus::ReadNumber(value.get<std::string>())) return *number;
  throw CommandRefused(name + " must be a number", true);
}

// A declared value's content as the answer gives it: a number, or a list for several.
Json ContentJson(const modbus::DeclaredValue& value) {
  // A single number is given bare, as 7; two are given as [7, 8], and an empty content as [].
  if (value.values.size() == 1) return NumberJson(value.values.front());
  Json list = Json::array();
  for (const modbus::Number& number : value.values) list.push_back(NumberJson(number));
  return list;
}

// How a declared value is named in `get`'s answer: by its name, else by "TABLE:ADDRESS".
std::string KeyOf(const modbus::DeclaredValue& value) {
  // An unnamed value at address 100 of the holding table gets the key "holding:100". The key
  // leaves out the slave, so two slaves can share one; GetModbus groups by slave for that reason.
  if (!value.name.empty()) return value.name;
  return std::string(modbus::InfoOf(value.table).key) + ":" + std::to_string(value.address);
}

// The range check makes the narrowing to eight bits lossless. Absence is passed on as nullopt,
// leaving the choice of slave to the engine.
std::optional<std::uint8_t> SlaveArgument(const nlohmann::json& request) {
  const auto slave = WholeArgument(request, "slave", 1, 247);
  if (!slave) return std::nullopt;
  return static_cast<std::uint8_t>(*slave);
}

// The table a request names, when it names one.
std::optional<modbus::Table> TableArgument(const nlohmann::json& request) {
  const auto key = TextArgument(request, "table");
  if (!key) return std::nullopt;
  const auto table = std::ranges::find(modbus::kTables, *key, &modbus::TableInfo::key);
  if (table == std::end(modbus::kTables))
    throw CommandRefused("table must be coils, discrete, holding or input", true);
  return table->table;
}

// Called only once a table is named, which is why a missing address is an error here and not a
// nullopt. Address 0 is valid.
std::uint16_t AddressArgument(const nlohmann::json& request) {
  const auto address = WholeArgument(request, "address", 0, 65535);
  if (!address) throw CommandRefused("a table needs an address", true);
  return static_cast<std::uint16_t>(*address);
}

Json GetText(const answer::Line& line, const nlohmann::json& request) {
  if (const auto name = TextArgument(request, "name")) return {{"value", Taken(line.Value(*name))}};
  Json values = Json::object();
  for (const answer::NamedValue& value : line.Values()) values[value.name] = value.value;
  return {{"values", std::move(values)}};
}

// A table takes precedence over a name, and with neither every value is listed. One `now` serves
// the whole request, so all values of an answer belong to the same moment.
Json GetModbus(const modbus::ModbusLine& line, const nlohmann::json& request) {
  const auto now = Steady::now();
  const auto slave = SlaveArgument(request);
  if (const auto table = TableArgument(request))
    return {{"value", Taken(line.Cell(slave, *table, AddressArgument(request), now))}};
  if (const auto name = TextArgument(request, "name"))
    return {{"value", ContentJson(Taken(line.Value(*name, slave, now)))}};
  const std::vector<modbus::DeclaredValue> all = line.Values(now);
  // With no values the lambda is not called, so front() is not reached on an empty list.
  const bool several = std::ranges::any_of(
      all, [&](const modbus::DeclaredValue& value) { return value.slave != all.front().slave; });
  Json values = Json::object();
  for (const modbus::DeclaredValue& value : all) {
    if (slave && value.slave != *slave) continue;
    // Without a slave in the request, values of slaves 1 and 2 are nested, as {"1": {"speed": 5},
    // "2": {"speed": 9}}, since equal keys would overwrite each other in a flat object. With one
    // slave, asked for or declared alone, the object is flat. A slave that declares nothing gives
    // an empty object.
    if (several && !slave)
      values[std::to_string(value.slave)][KeyOf(value)] = ContentJson(value);
    else
      values[KeyOf(value)] = ContentJson(value);
  }
  return {{"values", std::move(values)}};
}

// The text a rules line's state value is set to: a text as it is, a number as JSON writes it.
std::string StateText(const nlohmann::json& value, const std::string& name) {
  // A text is taken without dump, which would put quotes around it. The number 1.5 becomes "1.5"
  // and true becomes "true"; null, lists and objects are refused.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number() || value.is_boolean()) return value.dump();
  throw CommandRefused(name + " must be a text or a number", true);
}

// The reference points into `request`, which must outlive its use. An empty object is refused too,
// so a set that would change nothing is reported as malformed.
const nlohmann::json& ValuesArgument(const nlohmann::json& request) {
  const auto values = request.find("values");
  if (values == request.end() || !values->is_object() || values->empty())
    throw CommandRefused("set needs values: an object of names and values", true);
  return *values;
}

}  // namespace

nlohmann::ordered_json GetValues(const AnsweringEngine& engine, const nlohmann::json& request) {
  return std::visit(
      Overloaded{[&](const answer::Line& line) { return GetText(line, request); },
                 [&](const modbus::ModbusLine& line) { return GetModbus(line, request); }},
      engine);
}

void SetValues(AnsweringEngine& engine, const nlohmann::json& request) {
  std::visit(Overloaded{[&](answer::Line& line) {
                          std::vector<answer::NamedValue> values;
                          for (const auto& [name, value] : ValuesArgument(request).items())
                            values.push_back({name, StateText(value, name)});
                          // The line is called once, with the full list: a value of the wrong type
                          // further down throws before any value is set.
                          ThrowIf(line.SetValues(values));
                        },
                        [&](modbus::ModbusLine& line) {
                          const auto slave = SlaveArgument(request);
                          // A named table selects the single-cell form, which reads "value"; a
                          // "values" member in the same request is then ignored.
                          if (const auto table = TableArgument(request)) {
                            const auto value = request.find("value");
                            if (value == request.end())
                              throw CommandRefused("a table's cell needs a value", true);
                            ThrowIf(line.SetCell(slave, *table, AddressArgument(request),
                                                 NumberOf(*value, "value")));
                            return;
                          }
                          std::vector<modbus::NamedNumber> values;
                          for (const auto& [name, value] : ValuesArgument(request).items())
                            values.push_back({name, NumberOf(value, name)});
                          ThrowIf(line.SetValues(values, slave));
                        }},
             engine);
}

// Reads how long the fault lasts first, then has the fault's text parsed with it, and last offers
// the result to the line, which may still refuse it.
void ImposeFault(AnsweringEngine& engine, const nlohmann::json& request, Steady::time_point now) {
  const auto text = TextArgument(request, "fault");
  if (!text)
    throw CommandRefused("fault needs a fault (no-reply, late=200ms, checksum, ...)", true);
  tpl::ImposedFault::Lasting lasts = tpl::ImposedFault::Replies{};
  const auto seconds = request.find("seconds");
  if (seconds != request.end()) {
    // Checked here because the count is read only when seconds is absent; otherwise a count beside
    // it would be dropped silently.
    if (request.contains("count")) throw CommandRefused("give count or seconds, not both", true);
    // The finite test is needed because NaN fails both comparisons and would pass. The upper limit
    // keeps the conversion to clock ticks far from overflow.
    if (!seconds->is_number() || !std::isfinite(seconds->get<double>()) ||
        seconds->get<double>() <= 0 || seconds->get<double>() > 86'400)
      throw CommandRefused("seconds must be a number above 0, at most a day (86400)", true);
    // The end is a fixed point on the steady clock: 0.5 seconds gives `now` plus 500 ms, however
    // many replies go out before then.
    lasts =
        tpl::ImposedFault::Until{now + std::chrono::duration_cast<Steady::duration>(
                                           std::chrono::duration<double>(seconds->get<double>()))};
  } else if (const auto count =
                 WholeArgument(request, "count", 1, std::numeric_limits<std::int64_t>::max())) {
    lasts = tpl::ImposedFault::Replies{static_cast<std::uint64_t>(*count)};
  }
  // `lasts` still holds the default Replies when the request gave neither seconds nor count.
  tpl::ImposedFault fault = Taken(tpl::ImposeFault(*text, lasts));
  std::visit([&](auto& line) { ThrowIf(line.Impose(fault)); }, engine);
}

void ClearFault(AnsweringEngine& engine) {
  std::visit([](auto& line) { line.ClearImposed(); }, engine);
}

// Only the Modbus engine takes the time for its reset; a rules line starts over without it.
void ResetEngine(AnsweringEngine& engine, Steady::time_point now) {
  std::visit(Overloaded{[](answer::Line& line) { line.Reset(); },
                        [&](modbus::ModbusLine& line) { line.Reset(now); }},
             engine);
}

}  // namespace brannoc::cli
