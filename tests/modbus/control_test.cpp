// A Modbus line driven from outside: declared values read and set by name, cells by table and
// address, a fault imposed on the replies for a count or a time, and a reset that makes the run
// repeat itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tests/modbus/modbus_support.h"
#include "transmit/template/line_control.h"

namespace brannoc::modbus {
namespace {

using namespace test;
using tpl::ImposedFault;
using Words = std::vector<std::uint16_t>;

// Slave 1 has a value of each kind; slave 7 shares the name "limit" and has an unnamed value.
constexpr char kMeter[] = R"(
protocol = "modbus-rtu"

[[slave]]
id = 1
delay = "5ms..15ms"
seed = 3
fault = ["checksum/every=3", "no-reply/chance=0.2/seed=3"]
[[slave.holding]]
name = "voltage"
address = 0
type = "f32"
source = "ramp:220.0..240.0 step=1.0"
[[slave.holding]]
name = "limit"
address = 10
value = 3000
writable = true
min = 0
max = 5000
[[slave.holding]]
name = "offset"
address = 12
type = "i32"
value = -5
[[slave.holding]]
name = "energy"
address = 20
type = "u64"
words = "low-first"
value = 123456789012
[[slave.coils]]
name = "relays"
address = 0
count = 4
writable = true
[[slave.input]]
name = "temperature"
address = 0
type = "f32"
value = 21.5

[[slave]]
id = 7
[[slave.holding]]
name = "limit"
address = 10
value = 100
[[slave.holding]]
address = 11
value = 9
)";

// Gives the value held, or reports the refusal as a failure that lets the test go on and gives an
// empty T. The reference points into `result`: when that is a temporary, as in
// Must(line.Value(...)).values, use it within the same expression.
template <typename T>
const T& Must(const std::variant<T, tpl::Refused>& result) {
  if (const auto* refused = std::get_if<tpl::Refused>(&result))
    ADD_FAILURE() << "refused: " << refused->words;
  static const T kNone{};
  return std::holds_alternative<T>(result) ? std::get<T>(result) : kNone;
}

template <typename T>
std::string RefusalOf(const std::variant<T, tpl::Refused>& result) {
  const auto* refused = std::get_if<tpl::Refused>(&result);
  return refused ? refused->words : "(not refused)";
}

std::string RefusalOf(const std::optional<tpl::Refused>& result) {
  return result ? result->words : "(not refused)";
}

// The one exchange a request fed at `at` gives.
Exchange Ask(ModbusLine& line, const std::string& frame, Instant at) {
  auto exchanges = line.Feed(frame, at);
  EXPECT_EQ(exchanges.size(), 1u);
  return exchanges.empty() ? Exchange{} : std::move(exchanges.front());
}

// What a master's read of `count` holding registers of slave 1 from `first` finds at `at`.
Words ReadHolding(ModbusLine& line, std::uint8_t slave, int first, int count, Instant at) {
  // Function 3 with the high bytes of address and count fixed at 0, so `first` and `count` must
  // stay below 256. It gives readValues rather than the reply's bytes, which slave 1's declared
  // faults may spoil.
  return Ask(line, Frame({slave, 3, 0, first, 0, count}), at).readValues;
}

// ---- Reading ----

TEST(ModbusControl, DeclaredValuesAreReadAsAMasterReadingThenWouldFindThem) {
  ModbusLine line = MakeLine(kMeter);
  const Instant at = kStart + 1500ms;  // the ramp's second tick
  const std::vector<DeclaredValue> values = line.Values(at);
  ASSERT_EQ(values.size(), 8u);
  struct Expected {
    const char* name;
    std::uint8_t slave;
    Table table;
    std::uint16_t address;
    ValueType type;
    std::vector<Number> values;
  };
  // The ramp's value is taken from the result itself, so the loop proves nothing about it; the
  // comparison with a master's read below does.
  const Number voltage = values[0].values.at(0);
  const Expected expected[] = {
      {"voltage", 1, Table::HoldingRegisters, 0, ValueType::F32, {voltage}},
      {"limit", 1, Table::HoldingRegisters, 10, ValueType::U16, {std::uint64_t{3000}}},
      {"offset", 1, Table::HoldingRegisters, 12, ValueType::I32, {std::int64_t{-5}}},
      {"energy", 1, Table::HoldingRegisters, 20, ValueType::U64, {std::uint64_t{123456789012}}},
      {"relays", 1, Table::Coils, 0, ValueType::Bit, std::vector<Number>(4, std::uint64_t{0})},
      {"temperature", 1, Table::InputRegisters, 0, ValueType::F32, {21.5}},
      {"limit", 7, Table::HoldingRegisters, 10, ValueType::U16, {std::uint64_t{100}}},
      {"", 7, Table::HoldingRegisters, 11, ValueType::U16, {std::uint64_t{9}}},
  };
  // Compared by position: the values must come in the order of the declaration. `relays` gives one
  // number for each of its 4 coils, and the unnamed value has an empty name.
  for (std::size_t k = 0; k < values.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(values[k].name, expected[k].name);
    EXPECT_EQ(values[k].slave, expected[k].slave);
    EXPECT_EQ(values[k].table, expected[k].table);
    EXPECT_EQ(values[k].address, expected[k].address);
    EXPECT_EQ(values[k].type, expected[k].type);
    EXPECT_EQ(values[k].values, expected[k].values);
  }
  // The moving value is as a master's read at the same time finds it, and has moved since tick 1;
  // reading it changed nothing that the master sees.
  const Words read = ReadHolding(line, 1, 0, 2, at);
  EXPECT_EQ(RealOf(voltage), DecodeValue(ValueType::F32, WordOrder::HighFirst, read));
  EXPECT_NE(RealOf(voltage), RealOf(Must(line.Value("voltage", 1, kStart + 10ms)).values[0]));
  EXPECT_EQ(std::get<std::uint16_t>(line.Cell(1, Table::HoldingRegisters, 1, at)), read[1]);
}

struct LookupCase {
  const char* name;
  std::optional<std::uint8_t> slave;
  const char* refusal;  // nullptr: found, holding `value`
  double value = 0;
};

const LookupCase kLookups[] = {
    {"limit", 1, nullptr, 3000},
    {"limit", 7, nullptr, 100},
    {"offset", std::nullopt, nullptr, -5},
    {"limit", std::nullopt,
     "\"limit\" names 2 values of the line (slave 1 holding 10, slave 7 holding 10): say which "
     "slave; nothing was set"},
    {"offset", 7, "no value of slave 7 is named \"offset\": its names are limit; nothing was set"},
    {"watts", std::nullopt,
     "no value of the line is named \"watts\": its names are voltage, limit, offset, energy, "
     "relays, temperature; nothing was set"},
    {"limit", 9, "the line plays no slave 9, only slaves 1 and 7; nothing was set"},
    {"", 7, "no value of slave 7 is named \"\": its names are limit; nothing was set"},
};

// Values by name, for reading and setting alike: the refusals' words are the same, and a set
// that is refused says that nothing was set.
TEST(ModbusControl, ValuesByNameAndTheirRefusals) {
  ModbusLine line = MakeLine(kMeter);
  for (const LookupCase& c : kLookups) {
    SCOPED_TRACE(std::string(c.name) + " slave " + (c.slave ? std::to_string(*c.slave) : "-"));
    const auto found = line.Value(c.name, c.slave, kStart);
    // -5 leaves the line as declared for the later rows: `limit` is a u16 and cannot take it, and
    // `offset` holds -5 already. What the set returns is checked only in the refused rows.
    const auto set = line.SetValues({{c.name, std::int64_t{-5}}}, c.slave);
    if (!c.refusal) {
      EXPECT_EQ(RealOf(Must(found).values.at(0)), c.value);
      continue;
    }
    std::string words = c.refusal;
    EXPECT_EQ(RefusalOf(set), words);
    if (const auto end = words.find("; nothing was set"); end != std::string::npos)
      words.resize(end);
    EXPECT_EQ(RefusalOf(found), words);
  }
}

TEST(ModbusControl, ACellNamesItsSlaveOnALineOfSeveral) {
  const Instant at = kStart + 10ms;
  ModbusLine line = MakeLine(kMeter);
  EXPECT_EQ(RefusalOf(line.Cell(std::nullopt, Table::HoldingRegisters, 10, at)),
            "the line plays slaves 1 and 7: say which slave");
  EXPECT_EQ(RefusalOf(line.Cell(1, Table::HoldingRegisters, 5, at)),
            "holding 5 of slave 1 is not declared");
  // A u64 low word first: 123456789012 is 0x0000'001C'BE99'1A14.
  Words energy;
  for (int k = 0; k < 4; ++k)
    energy.push_back(std::get<std::uint16_t>(line.Cell(1, Table::HoldingRegisters, 20 + k, at)));
  EXPECT_EQ(energy, (Words{0x1A14, 0xBE99, 0x001C, 0x0000}));

  // With one slave the line knows which is meant, so a cell may be asked for without naming it. A
  // discrete input declared true reads as 1.
  ModbusLine one = MakeLine(R"(
    protocol = "modbus-rtu"
    [[slave]]
    id = 3
    [[slave.discrete]]
    address = 2
    value = true
  )");
  EXPECT_EQ(std::get<std::uint16_t>(one.Cell(std::nullopt, Table::DiscreteInputs, 2, at)), 1);
  EXPECT_EQ(RefusalOf(one.Cell(4, Table::DiscreteInputs, 2, at)),
            "the line plays no slave 4, only slave 3");
}

// ---- Setting ----

struct SetCase {
  const char* name;
  Number value;
  const char* refusal;  // nullptr: set, and the registers from `address` hold `cells`
  int address = 0;
  Words cells = {};
};

// Whether a number fits goes by its value, not by the kind of Number: 12.0 is taken by a u16 and
// 2.5 is not. -70000 is 0xFFFEEE90 in 32 bits, stored high word first as 0xFFFE, 0xEE90. The
// double 1.8446744073709552e19 is exactly 2^64, one more than a u64 holds, while UINT64_MAX itself
// is accepted.
const SetCase kSets[] = {
    // min..max bound the master's writes, not the operator's.
    {"limit", std::uint64_t{6000}, nullptr, 10, {6000}},
    {"limit", 12.0, nullptr, 10, {12}},
    {"limit", std::uint64_t{65535}, nullptr, 10, {65535}},
    {"limit", std::uint64_t{70000}, "\"limit\": 70000 is outside u16's 0 to 65535"},
    {"limit", std::int64_t{-1}, "\"limit\": -1 is outside u16's 0 to 65535"},
    {"limit", 2.5, "\"limit\": 2.5 is not a whole number, as u16 holds"},
    {"offset", std::int64_t{-70000}, nullptr, 12, {0xFFFE, 0xEE90}},
    {"offset", std::uint64_t{2147483648},
     "\"offset\": 2147483648 is outside i32's -2147483648 to 2147483647"},
    {"offset", -2147483648.0, nullptr, 12, {0x8000, 0}},
    {"energy", std::uint64_t{UINT64_MAX}, nullptr, 20, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
    {"energy", 1.8446744073709552e19,
     "\"energy\": 18446744073709551616 is outside u64's 0 to 18446744073709551615"},
    {"temperature", 1e39, "\"temperature\": 1e+39 is outside f32's range"},
    {"voltage", std::uint64_t{230},
     "\"voltage\" moves on its own (source = \"ramp:220.0..240.0 step=1.0\"), so it cannot be set"},
};

TEST(ModbusControl, SettingAValueEncodesItAsDeclaredOrSaysWhyNot) {
  for (const SetCase& c : kSets) {
    SCOPED_TRACE(std::string(c.name) + " = " + NumberText(c.value));
    // A fresh line for each row, so that no row sees what an earlier one set.
    ModbusLine line = MakeLine(kMeter);
    const auto refused = line.SetValues({{c.name, c.value}}, 1);
    if (c.refusal) {
      // The table holds the beginning of the refusal; what follows it is not compared.
      EXPECT_EQ(RefusalOf(refused).find(c.refusal), 0u) << RefusalOf(refused);
      continue;
    }
    ASSERT_EQ(RefusalOf(refused), "(not refused)");
    // Reads as many registers as the row has cells: 1 for a u16, 2 for an i32, 4 for a u64.
    // Function 3 reads holding registers, so a row that succeeds must name a holding value.
    EXPECT_EQ(ReadHolding(line, 1, c.address, static_cast<int>(c.cells.size()), kStart + 10ms),
              c.cells);
  }
}

TEST(ModbusControl, ASetIsAllOrNoneAndARunTakesTheValueThroughout) {
  ModbusLine line = MakeLine(kMeter);
  // `limit` comes first and would be accepted alone; `voltage` is a ramp and refuses. The read
  // below must still find 3000, so a refusal late in the list must leave no trace of the earlier
  // entries.
  EXPECT_NE(line.SetValues({{"limit", std::uint64_t{10}}, {"voltage", 1.0}}, 1), std::nullopt);
  EXPECT_EQ(ReadHolding(line, 1, 10, 1, kStart + 10ms), (Words{3000}));

  ASSERT_EQ(line.SetValues({{"limit", std::uint64_t{10}}, {"relays", std::uint64_t{1}}}, 1),
            std::nullopt);
  EXPECT_EQ(ReadHolding(line, 1, 10, 1, kStart + 20ms), (Words{10}));
  // Function 1 reads the 4 coils: the single 1 given for `relays` went to each of them.
  EXPECT_EQ(Ask(line, Frame({1, 1, 0, 0, 0, 4}), kStart + 30ms).readValues, (Words{1, 1, 1, 1}));
  EXPECT_EQ(RefusalOf(line.SetValues({{"relays", std::uint64_t{2}}}, 1)),
            "\"relays\": 2 is no bit: write 0 or 1; nothing was set");
}

struct CellSetCase {
  std::uint8_t slave;
  Table table;
  std::uint16_t address;
  Number value;
  const char* refusal;  // nullptr: set
};

// A cell is one register, even inside a wider value: input register 1 is the second word of the
// f32 at 0, and it takes 7 on its own. Holding register 1 is refused because it belongs to the
// ramp at 0.
const CellSetCase kCellSets[] = {
    {7, Table::HoldingRegisters, 11, std::uint64_t{65535}, nullptr},
    {1, Table::Coils, 2, std::uint64_t{1}, nullptr},
    // Input registers are the master's to read only; the operator sets them.
    {1, Table::InputRegisters, 1, std::uint64_t{7}, nullptr},
    {7, Table::HoldingRegisters, 11, std::uint64_t{65536},
     "holding 11 of slave 7: 65536 is outside u16's 0 to 65535"},
    {7, Table::HoldingRegisters, 11, std::int64_t{-1},
     "holding 11 of slave 7: -1 is outside u16's 0 to 65535"},
    {1, Table::Coils, 2, std::uint64_t{2}, "coils 2 of slave 1: 2 is no bit: write 0 or 1"},
    {1, Table::HoldingRegisters, 1, std::uint64_t{1},
     "holding 1 of slave 1 moves on its own (source = \"ramp:220.0..240.0 step=1.0\"), so it "
     "cannot be set"},
    {7, Table::HoldingRegisters, 12, std::uint64_t{1}, "holding 12 of slave 7 is not declared"},
};

TEST(ModbusControl, SettingACellOrSayingWhyNot) {
  ModbusLine line = MakeLine(kMeter);
  for (const CellSetCase& c : kCellSets) {
    SCOPED_TRACE(std::string(InfoOf(c.table).key) + " " + std::to_string(c.address));
    const auto refused = line.SetCell(c.slave, c.table, c.address, c.value);
    if (c.refusal) {
      EXPECT_EQ(RefusalOf(refused), c.refusal);
      continue;
    }
    ASSERT_EQ(RefusalOf(refused), "(not refused)");
    // Coils, discrete inputs, holding registers and input registers are read with functions 1 to
    // 4, so the sum is right as long as Table numbers them from 0 in that order: input registers,
    // 3, give function 4.
    const auto function = static_cast<int>(c.table) + 1;  // the read of the table
    EXPECT_EQ(Ask(line, Frame({c.slave, function, 0, c.address, 0, 1}), kStart + 10ms).readValues,
              (Words{static_cast<std::uint16_t>(RealOf(c.value))}));
  }
}

// ---- Imposed faults ----

// What became of a reply, in a word a trace compares: the outcome, the fault, the exception, the
// reply's size and first byte, and its delay in microseconds.
std::string Trace(const Exchange& e) {
  // 0 stands for no exception and for the first byte of an empty reply. The cast keeps bytes from
  // 0x80 up from printing as negative numbers where char is signed. Register values are left out,
  // so runs that differ only in the data read still give equal traces. A write to slave 1 spoiled
  // by its checksum fault begins "answered/checksum/0/8/1/".
  return std::string(OutcomeName(e.outcome)) + "/" + std::string(FaultName(e.fault)) + "/" +
         std::to_string(e.exception.value_or(0)) + "/" + std::to_string(e.reply.size()) + "/" +
         std::to_string(e.reply.empty() ? 0 : static_cast<std::uint8_t>(e.reply[0])) + "/" +
         std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(e.delay).count());
}

// The text may be refused by the parser, or the parsed fault by the line. ASSERT_ macros return
// from this helper alone, so a failure here is recorded while the calling test goes on.
void Impose(ModbusLine& line, const char* text, ImposedFault::Lasting lasts) {
  auto imposed = tpl::ImposeFault(text, lasts);
  ASSERT_TRUE(std::holds_alternative<ImposedFault>(imposed)) << RefusalOf(imposed);
  ASSERT_EQ(line.Impose(std::get<ImposedFault>(imposed)), std::nullopt);
}

// Slave 1's traffic, `rounds` times: a write of the limit, then its read; between them traffic
// that gets no reply from us (another slave's request, a broadcast), which an imposed fault does
// not count.
std::vector<Exchange> Traffic(ModbusLine& line, Instant from, int rounds) {
  std::vector<Exchange> replies;
  // The last request comes 30 ms into a round of 100 ms. Each round adds two replies, the write at
  // index 2k and the read at 2k + 1. The written value 100 + k goes into one byte of the frame, so
  // `rounds` may be 156 at most.
  for (int k = 0; k < rounds; ++k) {
    const Instant at = from + k * 100ms;
    EXPECT_EQ(Ask(line, Frame({9, 3, 0, 0, 0, 1}), at).outcome, Outcome::OtherSlave);
    EXPECT_EQ(Ask(line, Frame({0, 5, 0, 3, 0, 0}), at + 10ms).outcome, Outcome::Broadcast);
    replies.push_back(Ask(line, Frame({1, 6, 0, 10, 0, 100 + k}), at + 20ms));
    replies.push_back(Ask(line, Frame({1, 3, 0, 10, 0, 1}), at + 30ms));
  }
  return replies;
}

std::vector<std::string> Traces(const std::vector<Exchange>& exchanges) {
  std::vector<std::string> traces;
  for (const Exchange& e : exchanges) traces.push_back(Trace(e));
  return traces;
}

struct ImposeCase {
  const char* fault;
  FaultKind kind;
  // Whether `spoiled` is `plain`'s reply (the same request without the fault) spoiled so.
  bool (*spoils)(const Exchange& spoiled, const Exchange& plain);
};

const ImposeCase kImposeCases[] = {
    {"no-reply", FaultKind::NoReply,
     [](const Exchange& e, const Exchange&) { return e.reply.empty(); }},
    {"late=200ms", FaultKind::Late,
     [](const Exchange& e, const Exchange& p) {
       return e.reply == p.reply && e.delay == p.delay + 200ms;
     }},
    {"checksum", FaultKind::Checksum,
     [](const Exchange& e, const Exchange& p) {
       const std::size_t n = p.reply.size();
       // Everything before the two CRC bytes is as it was, and the last byte has all its bits
       // inverted; the other CRC byte is not compared.
       return e.reply.size() == n && e.reply.substr(0, n - 2) == p.reply.substr(0, n - 2) &&
              e.reply[n - 1] == static_cast<char>(~p.reply[n - 1]);
     }},
    {"truncate=2", FaultKind::Truncate,
     [](const Exchange& e, const Exchange& p) {
       return e.reply == p.reply.substr(0, p.reply.size() - 2);
     }},
    {"wrong-id", FaultKind::WrongId,
     [](const Exchange& e, const Exchange& p) {
       return e.reply[0] == 2 && e.reply.substr(1, 3) == p.reply.substr(1, 3);
     }},
    {"exception=6", FaultKind::Exception,
     [](const Exchange& e, const Exchange&) {
       // An exception reply carries its code in the third byte. A written count of 0 shows that
       // the write was refused, not carried out and then answered with an exception.
       return e.outcome == Outcome::Exception && e.exception == 6 && e.reply[2] == 6 &&
              e.written.count == 0;
     }},
};

TEST(ModbusControl, AFaultForNRepliesSpoilsExactlyTheNextNThenTheSlavesFaultsResume) {
  // The same traffic on the line as declared, and on one whose slaves have no faults: the replies
  // a fault spoils.
  ModbusLine unspoiled = MakeLine(kMeter);
  const std::vector<std::string> plainTraces = Traces(Traffic(unspoiled, kStart, 8));
  std::string faultless = kMeter;
  const std::string faults = "fault = [\"checksum/every=3\", \"no-reply/chance=0.2/seed=3\"]\n";
  // The text must match kMeter's fault line to the letter: otherwise find gives npos and erase
  // throws. Delay and seed stay in, because the late case expects the clean line's delay plus
  // exactly 200 ms.
  faultless.erase(faultless.find(faults), faults.size());
  ModbusLine clean = MakeLine(faultless);
  const std::vector<Exchange> plain = Traffic(clean, kStart, 8);
  // The slave's own fault picks the third request, which the imposed fault spoils in its place.
  ASSERT_EQ(plainTraces[2].find("answered/checksum/"), 0u) << plainTraces[2];
  for (const ImposeCase& c : kImposeCases) {
    SCOPED_TRACE(c.fault);
    ModbusLine line = MakeLine(kMeter);
    Impose(line, c.fault, ImposedFault::Replies{3});
    const std::vector<Exchange> spoiled = Traffic(line, kStart, 8);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(spoiled[k].fault, c.kind) << "reply " << k + 1;
      EXPECT_TRUE(c.spoils(spoiled[k], plain[k])) << "reply " << k + 1;
    }
    const std::vector<std::string> traces = Traces(spoiled);
    // From the fourth reply on, faults and delays must be those of a line that had no fault
    // imposed, so the slave's own counting and random draws have to run on underneath. With
    // exception=6 the writes of 100 and 101 do not happen and the fourth reply reads another
    // value, but a trace does not show values.
    EXPECT_EQ(std::vector<std::string>(traces.begin() + 3, traces.end()),
              std::vector<std::string>(plainTraces.begin() + 3, plainTraces.end()));
    EXPECT_FALSE(line.Imposed());
  }
}

TEST(ModbusControl, AFaultForATimeEndsWithTheRequestsLastByte) {
  ModbusLine line = MakeLine(kMeter);
  // Without a number the exception is 4. The end is exclusive: a request complete at 999 ms is
  // spoiled, one at exactly 1 s is not. Slave 7 has no faults of its own, so what changes its
  // replies is the imposed one.
  Impose(line, "exception", ImposedFault::Until{kStart + 1s});
  EXPECT_EQ(Ask(line, Frame({7, 3, 0, 10, 0, 1}), kStart + 999ms).exception, 4);
  EXPECT_TRUE(line.Imposed());
  EXPECT_EQ(Ask(line, Frame({7, 3, 0, 10, 0, 1}), kStart + 1s).readValues, (Words{100}));
  EXPECT_FALSE(line.Imposed());
}

// ---- Reset ----

TEST(ModbusControl, AResetRepeatsTheRunFromItsTimeWhileTheCountersGoOn) {
  ModbusLine line = MakeLine(kMeter);
  const std::vector<std::string> first = Traces(Traffic(line, kStart, 8));
  const double tickOne = RealOf(Must(line.Value("voltage", 1, kStart + 10ms)).values[0]);
  const Words rampFirst = ReadHolding(line, 1, 0, 2, kStart + 2500ms);
  ASSERT_EQ(line.SetValues({{"offset", std::int64_t{7}}}, 1), std::nullopt);
  // No request follows before the reset, so all 100 replies are still to come; the reset has to
  // drop the fault, or the second run of traffic would get none of its replies.
  Impose(line, "no-reply", ImposedFault::Replies{100});
  const std::uint64_t answered = line.Counts().Of(Outcome::Answered);

  const Instant reset = kStart + 10s;
  line.Reset(reset);
  EXPECT_FALSE(line.Imposed());
  EXPECT_EQ(Must(line.Value("offset", 1, reset)).values, (std::vector<Number>{std::int64_t{-5}}));
  EXPECT_EQ(Must(line.Value("limit", 1, reset)).values, (std::vector<Number>{std::uint64_t{3000}}));
  // The requests are counted from 1 again, and the ramp starts again at tick 1 from the reset.
  EXPECT_EQ(RealOf(Must(line.Value("voltage", 1, reset + 10ms)).values[0]), tickOne);
  // Traces hold delays, not times, so runs starting 10 s apart can be equal. The ramp was read by
  // name before this traffic but after the first one: such a read does not count as a request.
  EXPECT_EQ(Traces(Traffic(line, reset, 8)), first);
  EXPECT_EQ(ReadHolding(line, 1, 0, 2, reset + 2500ms), rampFirst);
  // The same requests came before and after the reset, so a counter started again from 0 would end
  // equal to `answered`; being greater shows that it went on.
  EXPECT_GT(line.Counts().Of(Outcome::Answered), answered);
}

}  // namespace
}  // namespace brannoc::modbus
