// A line's declaration reloaded while it runs: what the master wrote survives where the value is
// declared the same, request counts go on where delays and faults are the same, and the frame
// finder goes on with the bytes in flight.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/modbus/modbus_support.h"

namespace brannoc::modbus {
namespace {

using namespace test;
using Words = std::vector<std::uint16_t>;

// Slave 7 drops every fourth request; three writes reach it before each reload.
constexpr char kBefore[] = R"(
protocol = "modbus-rtu"

[[slave]]
id = 7
delay = "5ms"
fault = "no-reply/every=4"
[[slave.coils]]
name = "relays"
address = 0
count = 8
writable = true
[[slave.holding]]
name = "setpoints"
address = 0
count = 4
value = 100
writable = true
[[slave.holding]]
name = "limit"
address = 20
type = "f32"
value = 50.0
writable = true
min = 0
max = 100
[[slave.holding]]
name = "serial"
address = 30
value = 9

[[slave]]
id = 8
[[slave.holding]]
address = 0
count = 2
writable = true
)";

// What the writable values hold after the reload; nullopt for a slave the line does not play.
struct Contents {
  Words relays;                // slave 7, coils 0 to 6 (of 8)
  Words setpoints;             // slave 7, holding 0 to 3
  Words limit;                 // slave 7, holding 20 and 21
  std::optional<Words> eight;  // slave 8, holding 0 and 1
  std::optional<Words> nine;   // slave 9, holding 0 and 1
};

const Contents kWritten = {
    {0, 0, 0, 1, 0, 0, 0}, {100, 0x1234, 100, 100}, {0x4228, 0}, Words{5, 0}, std::nullopt};

struct ReloadCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> edits;  // text replaced in kBefore
  Contents after;
  // The faults of slave 7's next four requests: every fourth is dropped, counting on from the
  // three before the reload or again from 1.
  std::vector<FaultKind> next;
};

constexpr FaultKind kNone = FaultKind::None;
constexpr FaultKind kDrop = FaultKind::NoReply;

const ReloadCase kReloads[] = {
    {"the same declaration keeps every written value and count",
     {},
     kWritten,
     {kDrop, kNone, kNone, kNone}},
    {"a changed initial resets that value alone",
     {{"value = 50.0", "value = 60.0"}},
     {kWritten.relays, kWritten.setpoints, {0x4270, 0}, kWritten.eight, std::nullopt},
     {kDrop, kNone, kNone, kNone}},
    {"a changed coil count resets those coils alone",
     {{"count = 8", "count = 7"}},
     {Words(7, 0), kWritten.setpoints, kWritten.limit, kWritten.eight, std::nullopt},
     {kDrop, kNone, kNone, kNone}},
    {"a slave removed is gone and one added starts at its initials",
     {{"id = 8", "id = 9"}},
     {kWritten.relays, kWritten.setpoints, kWritten.limit, std::nullopt, Words{0, 0}},
     {kDrop, kNone, kNone, kNone}},
    {"new names and file lines change nothing",
     {{"name = \"setpoints\"", "# renamed\nname = \"targets\""}, {"name = \"relays\"", ""}},
     kWritten,
     {kDrop, kNone, kNone, kNone}},
    {"changed faults restart the request count",
     {{"every=4", "every=2"}},
     kWritten,
     {kNone, kDrop, kNone, kDrop}},
    {"a changed delay restarts the request count",
     {{"delay = \"5ms\"", "delay = \"6ms\""}},
     kWritten,
     {kNone, kNone, kNone, kDrop}},
};

void PrintTo(const ReloadCase& c, std::ostream* os) {
  *os << c.what;
}

std::string Edited(std::string text, const ReloadCase& c) {
  for (const auto& [from, to] : c.edits) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << c.what << ": " << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

std::optional<Words> Holding(const ModbusLine& line, std::uint8_t id) {
  const Slave* slave = line.FindSlave(id);
  if (!slave) return std::nullopt;
  return slave->Peek(Table::HoldingRegisters, 0, 2);
}

class Reload : public ::testing::TestWithParam<ReloadCase> {};

TEST_P(Reload, KeepsWhatTheChangedRulesDoNotOwn) {
  const ReloadCase& c = GetParam();
  ModbusLine line = MakeLine(kBefore);
  auto at = kStart;
  const auto feed = [&](const std::string& frame) {
    auto exchanges = line.Feed(frame, at += 50ms);
    EXPECT_EQ(exchanges.size(), 1u) << c.what;
    return exchanges.empty() ? Exchange{} : std::move(exchanges[0]);
  };
  feed(Frame({7, 6, 0, 1, 0x12, 0x34}));
  feed(Frame({7, 16, 0, 20, 0, 2, 4, 0x42, 0x28, 0, 0}));  // 42.0
  feed(Frame({7, 5, 0, 3, 0xFF, 0}));
  feed(Frame({8, 6, 0, 0, 0, 5}));

  line.Reload(MustParse(Edited(kBefore, c)));

  const Slave* seven = line.FindSlave(7);
  ASSERT_NE(seven, nullptr) << c.what;
  EXPECT_EQ(seven->Peek(Table::Coils, 0, 7), c.after.relays) << c.what;
  EXPECT_EQ(seven->Peek(Table::HoldingRegisters, 0, 4), c.after.setpoints) << c.what;
  EXPECT_EQ(seven->Peek(Table::HoldingRegisters, 20, 2), c.after.limit) << c.what;
  EXPECT_EQ(Holding(line, 8), c.after.eight) << c.what;
  EXPECT_EQ(Holding(line, 9), c.after.nine) << c.what;

  std::vector<FaultKind> next;
  for (int k = 0; k < 4; ++k) next.push_back(feed(Frame({7, 3, 0, 30, 0, 1})).fault);
  EXPECT_EQ(next, c.next) << c.what;
  // The counters are the run's: four writes and four reads answered (a dropped reply included).
  EXPECT_EQ(line.Counts().Of(Outcome::Answered), 8u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Modbus, Reload, ::testing::ValuesIn(kReloads));

TEST(ModbusReload, TheFrameFinderGoesOnWithTheBytesInFlight) {
  ModbusLine line = MakeLine(kBefore);
  auto at = kStart + 10ms;
  // A write to 9, which is not ours: the finder now awaits 9's reply. It does not come, and the
  // master sends again while the declaration that adds 9 is reloaded, with a longer silence.
  const std::string write = Frame({9, 6, 0, 0, 0, 7});
  EXPECT_EQ(line.Feed(write, at).at(0).outcome, Outcome::OtherSlave);
  EXPECT_TRUE(line.Feed(write.substr(0, 3), at += 100ms).empty());
  std::string edited = kBefore;
  edited.replace(edited.find("id = 8"), 6, "id = 9");
  line.Reload(MustParse("silence_floor_ms = 20\n" + edited));

  // The retry is a request to a slave now ours, not 9's echo, and its first bytes were kept.
  const auto exchanges = line.Feed(write.substr(3), at += 1ms);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].outcome, Outcome::Answered);
  EXPECT_EQ(exchanges[0].reply, write);
  EXPECT_EQ(line.FindSlave(9)->Peek(Table::HoldingRegisters, 0, 1), Words{7});

  // Pending bytes now wait for the declared silence (a lone byte: a frame whose length is known
  // would wait for a late burst).
  EXPECT_TRUE(line.Feed(write.substr(0, 1), at += 100ms).empty());
  EXPECT_EQ(line.WakeAt(), at + 20ms);
  EXPECT_EQ(line.Counts().Of(Outcome::OtherSlave), 1u);
}

}  // namespace
}  // namespace brannoc::modbus
