// The declaration language: what it reads, and what it refuses with the line and the reason.
#include <gtest/gtest.h>

#include <string>

#include "tests/modbus/modbus_support.h"
#include "transmit/modbus/declaration_file.h"

namespace brannoc::modbus {
namespace {

using namespace test;

// The entries are out of order on purpose: holding 10, then coil 0, then holding 0. They come back
// grouped by table, and within a table in the order of the text, not of the address, so setpoint
// at 10 stays ahead of the value at 0.
TEST(ModbusDeclaration, ReadsEveryKey) {
  const LineDeclaration line = MustParse(R"(
protocol = "modbus-rtu"
silence_floor_ms = 16
[[slave]]
id = 3
shared = true
delay = "10ms..30.5ms"
seed = 9
fault = ["exception=6/chance=0.25/seed=4", "truncate=2/every=7", "wrong-id/every=9"]
[[slave.holding]]
name = "setpoint"
address = 10
count = 2
type = "i32"
words = "low-first"
value = -5
writable = true
min = -10
max = 10
[[slave.coils]]
address = 0
value = true
[[slave.holding]]
address = 0
type = "f64"
source = "random:0.0..1.0 seed=2"
)");
  EXPECT_EQ(line.silenceFloor, std::chrono::milliseconds(16));
  ASSERT_EQ(line.slaves.size(), 1u);
  const SlaveDeclaration& slave = line.slaves[0];
  EXPECT_EQ(slave.id, 3);
  EXPECT_TRUE(slave.shared);
  EXPECT_EQ(slave.delay.least, std::chrono::milliseconds(10));
  // A fraction of a millisecond survives parsing: 30.5ms is kept as 30,500 microseconds, not cut
  // to 30.
  EXPECT_EQ(slave.delay.most, std::chrono::microseconds(30'500));
  EXPECT_EQ(slave.delay.seed, 9u);
  ASSERT_EQ(slave.faults.size(), 3u);
  EXPECT_EQ(slave.faults[0].kind, FaultKind::Exception);
  EXPECT_EQ(slave.faults[0].exception, 6);
  // The first member is the every count. It is 0 here because this rule picks by chance and seed
  // and gives no every.
  EXPECT_EQ(slave.faults[0].pick, (tpl::FaultPick{0, 0.25, 4}));
  EXPECT_EQ(slave.faults[1].kind, FaultKind::Truncate);
  EXPECT_EQ(slave.faults[1].bytes, 2u);
  EXPECT_EQ(slave.faults[2].kind, FaultKind::WrongId);
  EXPECT_EQ(slave.faults[2].pick.every, 9u);
  ASSERT_EQ(slave.values.size(), 3u);
  const ValueDeclaration& setpoint = slave.values[1];  // holding follows coils in table order
  EXPECT_EQ(setpoint.name, "setpoint");
  EXPECT_EQ(setpoint.fileLine, 10u);
  // Cells counts registers, not values: count = 2 of a 32-bit type at two registers each makes 4.
  EXPECT_EQ(setpoint.Cells(), 4u);
  EXPECT_EQ(setpoint.type, ValueType::I32);
  EXPECT_EQ(setpoint.order, WordOrder::LowFirst);
  EXPECT_EQ(setpoint.initial, Number{std::int64_t{-5}});
  EXPECT_TRUE(setpoint.writable);
  EXPECT_EQ(setpoint.min, -10);
  EXPECT_EQ(setpoint.max, 10);
  // An assertion that stops the test, because the next line reaches through source.
  ASSERT_TRUE(slave.values[2].source);
  EXPECT_EQ(slave.values[2].source->text, "random:0.0..1.0 seed=2");
}

// With shared = true, function 4 at address 5 finds the holding register's 77 and function 2 at
// address 0 finds the coil, although neither an input register nor a discrete input is declared.
TEST(ModbusDeclaration, ASharedSlaveReadsInputRegistersFromHolding) {
  ModbusLine line = MakeLine(R"(
protocol = "modbus-rtu"
[[slave]]
id = 1
shared = true
[[slave.holding]]
address = 5
value = 77
[[slave.coils]]
address = 0
value = true
)");
  // Both requests go in as one burst, and the line has to split them into two exchanges in the
  // same order.
  const auto read = line.Feed(Frame({1, 4, 0, 5, 0, 1}) + Frame({1, 2, 0, 0, 0, 1}), kStart);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].readValues, (std::vector<std::uint16_t>{77}));
  EXPECT_EQ(read[1].readValues, (std::vector<std::uint16_t>{1}));
}

// One text that must be refused, with where and why.
struct RefusedCase {
  const char* text;
  // Counted from 1. A bad key is reported on its own line; a fault of a whole entry, such as a
  // missing address, a repeated id or an overlap, on the line of its [[...]] header.
  std::uint32_t line;
  const char* reason;  // a part of the message
};

// Texts that reach a later check have to pass the earlier ones, so they carry a valid protocol,
// slave and id. Some sit right at a limit: a u32 at 65535 would need register 65536 too, and an
// f32 at 0 fills registers 0 and 1, so a value at 1 overlaps it. When adding a case, count lines
// by the line breaks in the text, since the pieces of a split literal are joined.
const RefusedCase kRefused[] = {
    {"[[slave]]\nid = 1\n", 1, "protocol = \"modbus-rtu\""},
    {"protocol = \"modbus-ascii\"\n", 1, "protocol = \"modbus-rtu\""},
    {"protocol = \"modbus-rtu\"\n", 1, "no [[slave]]"},
    {"protocol = \"modbus-rtu\"\nbaud = 9600\n", 2, "unknown key baud"},
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 0\n", 3,
     "id must be a whole number from 1 to 247"},
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 248\n", 3, "from 1 to 247"},
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 2\n[[slave]]\nid = 2\n", 4,
     "a second slave has id 2"},
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 2\nspeed = 1\n", 4, "unknown key speed"},
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 2\ndelay = \"30ms..10ms\"\n", 4,
     "delay: the range A..B needs A not above B"},
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 2\nseed = 4\n", 4, "give a delay too"},
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 2\n[[slave.holding]]\nvalue = 1\n", 4,
     "needs an address"},
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 2\n[[slave.holding]]\naddress = 0\ntype = "
     "\"f16\"\n",
     6, "unknown type \"f16\""},
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 2\n[[slave.coils]]\naddress = 0\ntype = \"u16\"\n",
     6, "coils and discrete inputs hold bits"},
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 2\n[[slave.holding]]\naddress = 0\ntype = "
     "\"bit\"\n",
     6, "registers hold numbers"},
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 2\n[[slave.holding]]\naddress = 65535\ntype = "
     "\"u32\"\n",
     4, "past address 65535"},
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 2\n[[slave.holding]]\naddress = 0\ntype = "
     "\"f32\"\n[[slave.holding]]\naddress = 1\n",
     7, "overlaps the value declared on line 4"},
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 2\n[[slave.input]]\naddress = 0\nwritable = "
     "true\n",
     6, "only coils and holding registers are writable"},
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 2\n[[slave.holding]]\naddress = 0\nsource = "
     "\"counter\"\nwritable = true\n",
     7, "cannot be writable"},
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 2\n[[slave.holding]]\naddress = 0\nsource = "
     "\"time\"\n",
     6, "does not print a number"},
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 2\n[[slave.holding]]\naddress = 0\nsource = "
     "\"ramp:5..1 step=0\"\n",
     6, "source: "},
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 2\n[[slave.holding]]\naddress = 0\nsource = "
     "\"{counter}\"\n",
     6, "without braces"},
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 2\n[[slave.holding]]\naddress = 0\nmin = 1\n", 6,
     "needs writable = true"},
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 2\n[[slave.holding]]\naddress = 0\nvalue = "
     "20\nwritable = true\nmax = 10\n",
     6, "outside its own min and max"},
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 2\nshared = true\n[[slave.input]]\naddress = 0\n",
     5, "declare them there"},
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 2\nfault = [\"no-reply/every=2\", 3]\n", 4,
     "fault must be a text"},
    // Older spellings of a slave's delay and faults, refused with what replaced them.
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 2\ndelay_ms = \"15..40\"\n", 4,
     "delay_ms is now delay = \"15ms..40ms\""},
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 2\ndelay_ms = 2.5\n", 4,
     "delay_ms is now delay = \"2.5ms\""},
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 2\ndelay_seed = 9\n", 4,
     "delay_seed is now seed = N"},
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 2\n[[slave.fault]]\nkind = \"bad-crc\"\n"
     "probability = 0.1\nseed = 3\n",
     4, "[[slave.fault]] is now a text in the [[slave]]: fault = \"checksum/chance=0.1/seed=3\""},
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 2\n[[slave.fault]]\nkind = \"late\"\n"
     "late_ms = 300\nevery = 5\n",
     4, "fault = \"late=300ms/every=5\""},
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 2\n[[slave.fault]]\nkind = \"exception\"\n"
     "code = 6\nevery = 5\n",
     4, "fault = \"exception=6/every=5\""},
    {"protocol = \"modbus-rtu\"\n[[slave]]\nid = 2\n[[slave.holding]]\naddress = 0\nname = "
     "\"Spannung \xC3\xBC\"\n",
     6, "not ASCII"},
    {"protocol = \"modbus-rtu\"\n[[slave]\n", 2, ""},
};

// Adds nothing to the base class; it gives the table a suite of its own, so that each case runs
// and is reported as a separate test.
class Refusals : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refusals, NameTheLineAndTheReason) {
  const RefusedCase& c = GetParam();
  // Held in a named variable because refused points into it.
  const auto parsed = ParseDeclaration(c.text);
  const auto* refused = std::get_if<FileError>(&parsed);
  // A null pointer means the text was accepted. The text is then printed, as there is no message
  // to show.
  ASSERT_NE(refused, nullptr) << c.text;
  EXPECT_EQ(refused->line, c.line) << refused->message;
  // A search for a part, so the message may say more around the reason without breaking the case.
  EXPECT_NE(refused->message.find(c.reason), std::string::npos) << refused->message;
}

// Ties the table to the test body; without it no case would run.
INSTANTIATE_TEST_SUITE_P(Modbus, Refusals, ::testing::ValuesIn(kRefused));

TEST(ModbusDeclaration, AFileThatCannotBeReadSaysSoWithItsName) {
  const auto loaded = LoadDeclaration("/nonexistent/meter.toml");
  const auto* refused = std::get_if<FileError>(&loaded);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->line, 0u);
  // The name and the fixed words take up exactly 47 characters. What follows them is left
  // unchecked.
  EXPECT_EQ(FileRefusal("/nonexistent/meter.toml", *refused).substr(0, 47),
            "/nonexistent/meter.toml: cannot read the file: ");
}

TEST(ModbusDeclaration, TheEnergyMeterExampleMovesAndTakesItsSetpoint) {
  // The directory is a string literal set by the build and joined to the file name at compile
  // time, so the test does not depend on the working directory.
  auto loaded = LoadDeclaration(BRANNOC_EXAMPLES_DIR "/energy-meter.toml");
  ASSERT_TRUE(std::holds_alternative<LineDeclaration>(loaded))
      << std::get<FileError>(loaded).message;
  LineDeclaration declaration = std::get<LineDeclaration>(std::move(loaded));
  ModbusLine line(std::move(declaration), TimingFor(19200, 11), kStart, kWallStart);

  // Reads holding registers 0 to 7 of slave 1 at a given time after the start. ASSERT_EQ cannot be
  // used in a lambda that returns a value, so a missing exchange gives an empty list, which the
  // size check on first then catches.
  const auto readings = [&](std::chrono::milliseconds at) {
    const auto exchanges = line.Feed(Frame({1, 3, 0, 0, 0, 8}), kStart + at);
    EXPECT_EQ(exchanges.size(), 1u);
    return exchanges.empty() ? std::vector<std::uint16_t>{} : exchanges[0].readValues;
  };
  // The two polls lie two full seconds apart, each half a second away from a step. Energy makes
  // two steps of 2, from 1,500,000 to 1,500,004, and voltage goes from 228.0 to 229.0.
  const auto first = readings(500ms);
  const auto later = readings(2500ms);
  ASSERT_EQ(first.size(), 8u);
  // Voltage ramps from 228.0 (0x43640000, low word first); energy counts up by 2 a second.
  EXPECT_EQ(first[0], 0x0000);
  // With the low word first, 0x4364 is the upper half of 0x43640000 and stands in the second
  // register.
  EXPECT_EQ(first[1], 0x4364);
  // Registers 6 and 7 hold one 32-bit count, here with the high word first, unlike the voltage in
  // the same reply.
  EXPECT_EQ(DecodeValue(ValueType::U32, WordOrder::HighFirst, {&first[6], 2}), 1'500'000);
  EXPECT_EQ(DecodeValue(ValueType::U32, WordOrder::HighFirst, {&later[6], 2}), 1'500'004);
  EXPECT_EQ(DecodeValue(ValueType::F32, WordOrder::LowFirst, {&later[0], 2}), 229.0);

  const auto set = line.Feed(Frame({1, 6, 0, 100, 0x0F, 0xA0}), kStart + 3s);  // 4000 W
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].outcome, Outcome::Answered);
  const auto refused = line.Feed(Frame({1, 6, 0, 100, 0x17, 0x70}), kStart + 4s);  // 6000 W
  ASSERT_EQ(refused.size(), 1u);
  // Exception 3 means the address is fine but the value is not; an unknown or read-only register
  // would give 2.
  EXPECT_EQ(refused[0].exception, 3);
  // Register 100 still holds the 4000 of the first write, so the refused one left no trace.
  EXPECT_EQ(line.FindSlave(1)->Peek(Table::HoldingRegisters, 100, 1),
            (std::vector<std::uint16_t>{4000}));
}

}  // namespace
}  // namespace brannoc::modbus
