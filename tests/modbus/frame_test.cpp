// The line as a master sees it: frames in, replies out, by function, exception and fault, and how
// frames are found in bytes that arrive in bursts, split, joined or after garbage.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "tests/modbus/modbus_support.h"

namespace brannoc::modbus {
namespace {

using namespace test;

// Two slaves; 7 has a value of every kind, values side by side and one at the last address, 8
// shares some holding registers for broadcasts.
constexpr char kBench[] = R"(
protocol = "modbus-rtu"

[[slave]]
id = 7
[[slave.coils]]
address = 0
count = 3
value = true
writable = true
[[slave.coils]]
address = 3
count = 7
writable = true
[[slave.discrete]]
address = 0
count = 3
value = true
[[slave.holding]]
address = 0
count = 10
value = 100
writable = true
[[slave.holding]]
name = "setpoint"
address = 20
type = "f32"
value = 50.0
writable = true
min = 0
max = 100
[[slave.holding]]
name = "read-only"
address = 30
value = 9
[[slave.holding]]
name = "spare"
address = 38
count = 2
writable = true
[[slave.holding]]
name = "pulses"
address = 40
count = 2
type = "u32"
words = "low-first"
writable = true
max = 65535
[[slave.holding]]
name = "last"
address = 65535
value = 7
[[slave.input]]
address = 0
type = "u32"
words = "low-first"
value = 70000
[[slave.input]]
address = 2
type = "i16"
value = -2

[[slave]]
id = 8
[[slave.holding]]
address = 0
count = 10
writable = true
)";

// Pins the checksum to fixed bytes, low byte first: C5 CD on the wire is the number 0xCDC5. The
// other tests build their requests with Frame, so an error shared by Frame and the line could pass
// unseen there.
TEST(ModbusCrc, MatchesTheWellKnownReadRequest) {
  EXPECT_EQ(Frame({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}),
            Bytes({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
}

// One request to a fresh line built from kBench, and what must come of it.
struct ServeCase {
  const char* what;
  // The whole frame as it travels, with slave id and CRC.
  std::string request;
  Outcome outcome;
  std::string replyPdu;  // the reply without id and CRC; empty when nothing is sent
};

// The expected bytes follow from kBench. Coils 0 to 2 are on, which packs to 0x07. 50.0 is
// 0x42480000. 70000 is 0x00011170, sent low word first as 0x1170 0x0001. Registers 42 and 43 are
// the second pulses value, low word first, so writing 1 to 43 makes 65536, above its max of 65535.
// Function 23 names its read range before its write range, yet the reply shows 0x42 in register 1,
// so the write comes first.
const ServeCase kServeCases[] = {
    {"FC1 reads coils, packed from the low bit", Frame({7, 1, 0, 0, 0, 10}), Outcome::Answered,
     Bytes({1, 2, 0x07, 0x00})},
    {"FC2 reads discrete inputs", Frame({7, 2, 0, 0, 0, 3}), Outcome::Answered,
     Bytes({2, 1, 0x07})},
    {"FC3 reads holding registers", Frame({7, 3, 0, 0, 0, 2}), Outcome::Answered,
     Bytes({3, 4, 0, 100, 0, 100})},
    {"FC3 reads a float high word first", Frame({7, 3, 0, 20, 0, 2}), Outcome::Answered,
     Bytes({3, 4, 0x42, 0x48, 0x00, 0x00})},
    {"FC3 reads across values side by side", Frame({7, 3, 0, 38, 0, 4}), Outcome::Answered,
     Bytes({3, 8, 0, 0, 0, 0, 0, 0, 0, 0})},
    {"FC3 reads the last address", Frame({7, 3, 0xFF, 0xFF, 0, 1}), Outcome::Answered,
     Bytes({3, 2, 0, 7})},
    {"FC4 reads typed input registers", Frame({7, 4, 0, 0, 0, 3}), Outcome::Answered,
     Bytes({4, 6, 0x11, 0x70, 0x00, 0x01, 0xFF, 0xFE})},
    {"FC5 echoes a coil switched on", Frame({7, 5, 0, 4, 0xFF, 0}), Outcome::Answered,
     Bytes({5, 0, 4, 0xFF, 0})},
    {"FC6 echoes a register written", Frame({7, 6, 0, 1, 0x12, 0x34}), Outcome::Answered,
     Bytes({6, 0, 1, 0x12, 0x34})},
    {"FC15 answers address and quantity", Frame({7, 15, 0, 0, 0, 10, 2, 0xFF, 0x03}),
     Outcome::Answered, Bytes({15, 0, 0, 0, 10})},
    {"FC16 answers address and quantity", Frame({7, 16, 0, 2, 0, 2, 4, 0, 1, 0, 2}),
     Outcome::Answered, Bytes({16, 0, 2, 0, 2})},
    {"FC23 writes before it reads", Frame({7, 23, 0, 0, 0, 2, 0, 1, 0, 1, 2, 0, 0x42}),
     Outcome::Answered, Bytes({23, 4, 0, 100, 0, 0x42})},
    {"a known function not served is 01", Frame({7, 8, 0, 0, 0x12, 0x34}), Outcome::Exception,
     Bytes({0x88, 1})},
    {"an undeclared address is 02", Frame({7, 3, 0, 50, 0, 1}), Outcome::Exception,
     Bytes({0x83, 2})},
    {"a read across a gap is 02", Frame({7, 3, 0, 8, 0, 4}), Outcome::Exception, Bytes({0x83, 2})},
    {"a read that begins before a value is 02", Frame({7, 3, 0, 19, 0, 2}), Outcome::Exception,
     Bytes({0x83, 2})},
    {"a read that runs past a value's end is 02", Frame({7, 3, 0, 30, 0, 2}), Outcome::Exception,
     Bytes({0x83, 2})},
    {"a read past 65535 is 02", Frame({7, 3, 0xFF, 0xFF, 0, 2}), Outcome::Exception,
     Bytes({0x83, 2})},
    {"a read of 0 registers is 03", Frame({7, 3, 0, 0, 0, 0}), Outcome::Exception,
     Bytes({0x83, 3})},
    {"a read of 126 registers is 03", Frame({7, 3, 0, 0, 0, 126}), Outcome::Exception,
     Bytes({0x83, 3})},
    {"a read of 2001 coils is 03", Frame({7, 1, 0, 0, 0x07, 0xD1}), Outcome::Exception,
     Bytes({0x81, 3})},
    {"a coil value other than 0000 or FF00 is 03", Frame({7, 5, 0, 4, 0x12, 0x34}),
     Outcome::Exception, Bytes({0x85, 3})},
    {"a write to a read-only register is 02", Frame({7, 6, 0, 30, 0, 1}), Outcome::Exception,
     Bytes({0x86, 2})},
    {"a write past the declared registers is 02", Frame({7, 16, 0, 9, 0, 2, 4, 0, 1, 0, 2}),
     Outcome::Exception, Bytes({0x90, 2})},
    {"a write outside min..max is 03", Frame({7, 16, 0, 20, 0, 2, 4, 0x43, 0x16, 0, 0}),
     Outcome::Exception, Bytes({0x90, 3})},
    {"one word written of a bounded value is checked with the value's other word",
     Frame({7, 6, 0, 43, 0, 1}), Outcome::Exception, Bytes({0x86, 3})},
    {"a byte count that disagrees with the quantity is 03", Frame({7, 16, 0, 0, 0, 2, 2, 0, 1}),
     Outcome::Exception, Bytes({0x90, 3})},
    {"FC23 with an undeclared read address writes nothing and is 02",
     Frame({7, 23, 0, 50, 0, 1, 0, 1, 0, 1, 2, 0, 0x42}), Outcome::Exception, Bytes({0x97, 2})},
    {"a request to a slave not ours gets no reply", Frame({9, 3, 0, 0, 0, 1}), Outcome::OtherSlave,
     ""},
    {"a broadcast write is applied and not answered", Frame({0, 6, 0, 1, 0, 5}), Outcome::Broadcast,
     ""},
    {"a broadcast read is ignored", Frame({0, 3, 0, 0, 0, 1}), Outcome::Broadcast, ""},
};

// Empty on purpose: it only names the suite, and the state lives in the line each test builds.
class ServeTable : public ::testing::TestWithParam<ServeCase> {};

TEST_P(ServeTable, AnswersAsTheProtocolSays) {
  const ServeCase& c = GetParam();
  // A new line for each case, so that a write in one cannot change what another reads.
  ModbusLine line = MakeLine(kBench);
  const auto exchanges = line.Feed(c.request, kStart + 10ms);
  ASSERT_EQ(exchanges.size(), 1u) << c.what;
  const Exchange& e = exchanges[0];
  // Compared by name, so that a failure prints words and not bare numbers.
  EXPECT_EQ(OutcomeName(e.outcome), OutcomeName(c.outcome)) << c.what;
  std::string reply;
  if (!c.replyPdu.empty()) {
    // A reply starts with the id that was asked, and the CRC covers that id as well as the PDU, so
    // it is appended last.
    reply = static_cast<char>(c.request[0]) + c.replyPdu;
    AppendCrc(reply);
  }
  EXPECT_EQ(e.reply, reply) << c.what;
  // The exchange keeps the request byte for byte, CRC included.
  EXPECT_EQ(e.request, c.request) << c.what;
  // Exactly 1, because the line has seen no other frame.
  EXPECT_EQ(line.Counts().Of(c.outcome), 1u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Modbus, ServeTable, ::testing::ValuesIn(kServeCases));

// One line is kept through the whole test, so each step builds on the values the earlier ones left
// behind.
TEST(ModbusLine, WritesAreReadBackAndRefusedWritesChangeNothing) {
  ModbusLine line = MakeLine(kBench);
  auto at = kStart;
  // Moves the clock 50 ms before each frame, so that frames arrive apart and in order. If the line
  // yields nothing, an empty Exchange is returned instead of reading past the end of the list.
  const auto feed = [&](const std::string& frame) {
    at += 50ms;
    auto exchanges = line.Feed(frame, at);
    EXPECT_EQ(exchanges.size(), 1u);
    return exchanges.empty() ? Exchange{} : exchanges[0];
  };
  // The lowest bit of the first byte is coil 0, so 0b10101010 sets coils 1, 3, 5 and 7. The second
  // byte carries coils 8 and 9, and its 0b10 sets coil 9.
  feed(Frame({7, 15, 0, 0, 0, 10, 2, 0b1010'1010, 0b10}));
  EXPECT_EQ(feed(Frame({7, 1, 0, 0, 0, 10})).readValues,
            (std::vector<std::uint16_t>{0, 1, 0, 1, 0, 1, 0, 1, 0, 1}));

  // 42.0 as a float, then 150.0 (refused: above max), then a partly undeclared run (refused).
  feed(Frame({7, 16, 0, 20, 0, 2, 4, 0x42, 0x28, 0, 0}));
  // 0x43160000 is 150.0, above the setpoint's max of 100.
  EXPECT_EQ(feed(Frame({7, 16, 0, 20, 0, 2, 4, 0x43, 0x16, 0, 0})).exception, 3);
  // Registers 8 and 9 are declared and writable, but 10 is not declared, so the whole run of three
  // is refused with 2.
  EXPECT_EQ(feed(Frame({7, 16, 0, 8, 0, 3, 6, 0, 1, 0, 2, 0, 3})).exception, 2);
  // Kept across the feeds below; Peek shows what the slave holds at the time of the call.
  const Slave* seven = line.FindSlave(7);
  ASSERT_NE(seven, nullptr);
  // Still 0x42280000, the 42.0 written before the refused 150.0.
  EXPECT_EQ(seven->Peek(Table::HoldingRegisters, 20, 2), (std::vector<std::uint16_t>{0x4228, 0}));
  // The declared part of the refused run keeps its initial 100; a slave that wrote register by
  // register would show 1 and 2 here.
  EXPECT_EQ(seven->Peek(Table::HoldingRegisters, 8, 2), (std::vector<std::uint16_t>{100, 100}));
  // Over two values, the second of which would pass its max: neither is written.
  EXPECT_EQ(feed(Frame({7, 16, 0, 38, 0, 4, 8, 0, 1, 0, 2, 0, 0, 0, 1})).exception, 3);
  // Registers 38 and 39 have no bounds and could take 1 and 2, but 40 and 41 would become
  // 0x00010000, which is 65536 and one above max. A write therefore has to check its whole run
  // before it stores anything.
  EXPECT_EQ(seven->Peek(Table::HoldingRegisters, 38, 4), (std::vector<std::uint16_t>{0, 0, 0, 0}));

  const Exchange written = feed(Frame({7, 6, 0, 3, 0x01, 0x02}));
  // A range is a first address and a count, so this is one register at address 3.
  EXPECT_EQ(written.written, (AddressRange{3, 1}));
  EXPECT_EQ(written.writtenValues, (std::vector<std::uint16_t>{0x0102}));
  // 0x0102 is 258 in decimal, which is why the printed list begins with 2. The comparison stops
  // there.
  EXPECT_EQ(Describe(written).substr(0, 42), "slave 7 write-single-register wrote 3+1 [2");
}

// A slave fed a PDU directly, as the line never hands over: one whose length its own bytes
// contradict is refused with 03 before any table is touched; a function without a handler is 01.
TEST(ModbusSlave, RefusesAPduOfTheWrongLength) {
  // These are PDUs, starting at the function code, with neither slave id nor CRC.
  const struct {
    const char* what;
    std::string pdu;
    std::uint8_t exception;
  } cases[] = {
      {"a read a byte short", Bytes({3, 0, 0, 0}), 3},
      {"a read a byte long", Bytes({3, 0, 0, 0, 1, 0}), 3},
      {"a write of more bytes than its byte count", Bytes({16, 0, 0, 0, 1, 2, 0, 1, 0}), 3},
      {"a write of fewer bytes than its byte count", Bytes({16, 0, 0, 0, 1, 2, 0}), 3},
      {"a known function without a handler", Bytes({7}), 1},
      {"an unknown function", Bytes({0x2B, 14, 1, 0}), 1},
  };
  // Built straight from the first declaration, id 7, with no line in front that would look for a
  // frame's length first.
  Slave slave(MustParse(kBench).slaves.at(0));
  for (const auto& c : cases) {
    const Served served = slave.Serve(c.pdu, {});
    EXPECT_EQ(served.exception, c.exception) << c.what;
    // A count of 0 reports that nothing was written.
    EXPECT_EQ(served.written.count, 0) << c.what;
  }
  // Both malformed writes aim at register 0, and the longer one even carries a complete value of
  // 1, yet the initial 100 is still there.
  EXPECT_EQ(slave.Peek(Table::HoldingRegisters, 0, 1), (std::vector<std::uint16_t>{100}));
}

// Id 0 addresses every slave. A single exchange stands for the broadcast, however many slaves it
// reaches.
TEST(ModbusLine, BroadcastWritesReachEverySlave) {
  ModbusLine line = MakeLine(kBench);
  const auto exchanges = line.Feed(Frame({0, 16, 0, 1, 0, 2, 4, 0, 5, 0, 6}), kStart + 5ms);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].outcome, Outcome::Broadcast);
  EXPECT_TRUE(exchanges[0].reply.empty());
  EXPECT_EQ(exchanges[0].written, (AddressRange{1, 2}));
  // Registers 1 and 2 are declared writable in both slaves, so both must show the new values.
  for (const std::uint8_t id : {7, 8})
    EXPECT_EQ(line.FindSlave(id)->Peek(Table::HoldingRegisters, 1, 2),
              (std::vector<std::uint16_t>{5, 6}))
        << "slave " << int{id};
}

// What the line made of a feed: outcome names in order.
std::vector<std::string_view> Outcomes(const std::vector<Exchange>& exchanges) {
  // Holds views, not copies. Callers pass in the result of Feed directly, so the names must
  // outlive the exchanges they were taken from.
  std::vector<std::string_view> names;
  for (const Exchange& e : exchanges) names.push_back(OutcomeName(e.outcome));
  return names;
}

using Names = std::vector<std::string_view>;

TEST(ModbusFrames, TwoFramesInOneFeedAreTwoExchanges) {
  ModbusLine line = MakeLine(kBench);
  const auto exchanges =
      line.Feed(Frame({7, 3, 0, 0, 0, 1}) + Frame({7, 4, 0, 2, 0, 1}), kStart + 10ms);
  EXPECT_EQ(Outcomes(exchanges), (Names{"answered", "answered"}));
  ASSERT_EQ(exchanges.size(), 2u);
  // Input register 2 holds -2 as an i16, which is 0xFFFE on the wire.
  EXPECT_EQ(exchanges[1].readValues, (std::vector<std::uint16_t>{0xFFFE}));
  // The first frame's last byte came eight characters before the feed's.
  EXPECT_LT(exchanges[0].requestEnd, exchanges[1].requestEnd);
}

// The frame arrives one byte every 500 microseconds. Nothing may come out before the last byte,
// and the last byte must settle it at once, without waiting for silence.
TEST(ModbusFrames, AFrameSplitOverFeedsEndsWithItsLastByte) {
  ModbusLine line = MakeLine(kBench);
  const std::string frame = Frame({7, 16, 0, 0, 0, 2, 4, 0, 1, 0, 2});
  auto at = kStart;
  // Stops one byte early; the last byte is fed on its own below.
  for (std::size_t k = 0; k + 1 < frame.size(); ++k) {
    at += 500us;
    EXPECT_TRUE(line.Feed(frame.substr(k, 1), at).empty()) << "byte " << k;
    // Once its code is in, the frame's length is known: it waits for a late burst.
    const std::chrono::nanoseconds silence = TimingFor(19200, 11).silence;
    // The wait is counted from the newest byte, so each arrival pushes it back. The longer wait
    // already applies from the second byte, although the byte count of function 16 comes only as
    // the seventh.
    EXPECT_EQ(line.WakeAt(),
              at + (k == 0 ? silence : std::max<std::chrono::nanoseconds>(silence, kLateBurstWait)))
        << "byte " << k;
  }
  at += 500us;
  const auto exchanges = line.Feed(frame.substr(frame.size() - 1), at);
  EXPECT_EQ(Outcomes(exchanges), (Names{"answered"}));
  // With nothing left half received, there is no time to wake for.
  EXPECT_FALSE(line.WakeAt());
}

TEST(ModbusFrames, ALateBurstThatCompletesAFrameStillBelongsToIt) {
  // A USB adapter held the second half back for longer than the silence.
  ModbusLine line = MakeLine(kBench);
  const std::string frame = Frame({7, 3, 0, 0, 0, 1});
  // Four of the eight bytes: id, function and address, without quantity and CRC.
  EXPECT_TRUE(line.Feed(frame.substr(0, 4), kStart + 1ms).empty());
  // A caller that wakes the line when asked settles nothing before the burst comes.
  const Instant wake = *line.WakeAt();
  EXPECT_GE(wake, kStart + 1ms + kLateBurstWait);
  // Waking after the plain silence must not give up on the frame, since its function code is known
  // and the longer wait applies.
  EXPECT_TRUE(line.Wake(kStart + 1ms + TimingFor(19200, 11).silence).empty());
  // The other half comes 19 ms after the first, and the two still make one request.
  EXPECT_EQ(Outcomes(line.Feed(frame.substr(4), kStart + 20ms)), (Names{"answered"}));
}

TEST(ModbusFrames, AShortFrameIsSettledBySilenceAndTheNextOneIsServed) {
  ModbusLine line = MakeLine(kBench);
  const std::string frame = Frame({7, 3, 0, 0, 0, 1});
  // Five of eight bytes, and the rest will not come.
  EXPECT_TRUE(line.Feed(frame.substr(0, 5), kStart + 1ms).empty());
  const Instant wake = *line.WakeAt();
  // The wake time is exact: one microsecond earlier nothing is settled, and at that very instant
  // the frame is.
  EXPECT_TRUE(line.Wake(wake - 1us).empty());
  EXPECT_EQ(Outcomes(line.Wake(wake)), (Names{"short"}));
  // The five old bytes must be gone by now, or they would be read as the start of this frame.
  EXPECT_EQ(Outcomes(line.Feed(frame, wake + 5ms)), (Names{"answered"}));
  EXPECT_EQ(line.Counts().Of(Outcome::Short), 1u);
}

// Nobody calls Wake here. Feed itself has to settle what is overdue before it looks at the new
// bytes; joined together, the five old bytes and the new frame would be read wrongly.
TEST(ModbusFrames, AShortFrameFollowedLateByAnotherIsSettledOnArrival) {
  ModbusLine line = MakeLine(kBench);
  const std::string frame = Frame({7, 3, 0, 0, 0, 1});
  EXPECT_TRUE(line.Feed(frame.substr(0, 5), kStart + 1ms).empty());
  EXPECT_EQ(Outcomes(line.Feed(frame, kStart + 100ms)), (Names{"short", "answered"}));
}

TEST(ModbusFrames, GarbageThenAFrameInOneFeed) {
  ModbusLine line = MakeLine(kBench);
  // No silence separates the noise from the request, so the frame's start has to be found from the
  // bytes alone.
  const auto exchanges =
      line.Feed(Bytes({0xFF, 0x13, 0x00, 0xFA}) + Frame({7, 3, 0, 0, 0, 1}), kStart + 10ms);
  EXPECT_EQ(Outcomes(exchanges), (Names{"garbage", "answered"}));
  ASSERT_EQ(exchanges.size(), 2u);
  // The four stray bytes are reported together as one exchange, which keeps them as its request.
  EXPECT_EQ(exchanges[0].request.size(), 4u);
}

TEST(ModbusFrames, GarbageThenSilenceThenAFrame) {
  ModbusLine line = MakeLine(kBench);
  // 0xF8 is 248, one above the highest slave id, so no request to a slave can begin with it.
  EXPECT_TRUE(line.Feed(Bytes({0xF8, 0x01, 0x02}), kStart + 1ms).empty());
  EXPECT_EQ(Outcomes(line.Wake(*line.WakeAt())), (Names{"garbage"}));
  EXPECT_EQ(Outcomes(line.Feed(Frame({7, 3, 0, 0, 0, 1}), kStart + 30ms)), (Names{"answered"}));
}

TEST(ModbusFrames, ABadCrcGetsNoReplyAndTheNextFrameIsFound) {
  ModbusLine line = MakeLine(kBench);
  std::string bad = Frame({7, 3, 0, 0, 0, 1});
  // Flips one bit of the CRC and leaves id, function and length intact, so the line still knows
  // where the next frame begins.
  bad.back() = static_cast<char>(bad.back() ^ 0x01);
  const auto exchanges = line.Feed(bad + Frame({7, 3, 0, 1, 0, 1}), kStart + 10ms);
  EXPECT_EQ(Outcomes(exchanges), (Names{"bad-crc", "answered"}));
  ASSERT_EQ(exchanges.size(), 2u);
  // The slave stays silent: with a failed CRC even the id in the frame cannot be relied on.
  EXPECT_TRUE(exchanges[0].reply.empty());
  EXPECT_EQ(line.Counts().Of(Outcome::BadCrc), 1u);
}

// Requests and replies of other slaves share function codes, so a frame has to be judged by what
// came before it. The order of the feeds below is therefore part of the test.
TEST(ModbusFrames, OtherSlavesRepliesAreSkippedOnASharedLine) {
  ModbusLine line = MakeLine(kBench);
  auto at = kStart;
  const auto feed = [&](const std::string& bytes) {
    return Outcomes(line.Feed(bytes, at += 20ms));
  };
  // Slave 9 answers a read of 3 registers, then an exception; slave 7 is asked in between.
  EXPECT_EQ(feed(Frame({9, 3, 0, 0, 0, 3})), (Names{"other-slave"}));
  // The third byte, 6, is a byte count here, making 11 bytes in all; a request with function 3 has
  // 8. The line must use the reply's layout to find the right end.
  EXPECT_EQ(feed(Frame({9, 3, 6, 0, 1, 0, 2, 0, 3})), (Names{"other-reply"}));
  EXPECT_EQ(feed(Frame({7, 3, 0, 0, 0, 1})), (Names{"answered"}));
  EXPECT_EQ(feed(Frame({9, 16, 0, 0, 0, 1, 2, 0, 1})), (Names{"other-slave"}));
  // 0x90 is function 16 with the high bit set, the mark of an exception reply.
  EXPECT_EQ(feed(Frame({9, 0x90, 2})), (Names{"other-reply"}));
  // The master repeats a read to 9 that went unanswered: a request again, not a reply.
  EXPECT_EQ(feed(Frame({9, 3, 0, 0, 0, 3})), (Names{"other-slave"}));
  // The same bytes as the feed before, while an answer from slave 9 was still open. Its shape is
  // that of a request, so it is not taken for the reply.
  EXPECT_EQ(feed(Frame({9, 3, 0, 0, 0, 3})), (Names{"other-slave"}));
  // Indexed by function code, then by outcome. One reply to function 3 was seen; the exception
  // reply belongs to function 16.
  EXPECT_EQ(line.Counts().byFunction.at(3)[static_cast<std::size_t>(Outcome::OtherReply)], 1u);
}

TEST(ModbusFrames, AFunctionOfUnknownLengthEndsWithSilence) {
  ModbusLine line = MakeLine(kBench);
  // FC 43 (encapsulated interface): its length cannot be told from its bytes.
  EXPECT_TRUE(line.Feed(Frame({7, 43, 14, 1, 0}), kStart + 1ms).empty());
  const auto exchanges = line.Wake(*line.WakeAt());
  EXPECT_EQ(Outcomes(exchanges), (Names{"exception"}));
  ASSERT_EQ(exchanges.size(), 1u);
  // Once silence has marked the end, the slave answers like a served function it does not know:
  // the code with its high bit set and exception 1.
  EXPECT_EQ(exchanges[0].reply, Frame({7, 43 | 0x80, 1}));
}

TEST(ModbusFrames, ALongRunOfGarbageIsDroppedInBoundedPieces) {
  ModbusLine line = MakeLine(kBench);
  // 0xF9 is 249, above the highest slave id, so no byte of the run can start a request.
  const std::string noise(1000, static_cast<char>(0xF9));
  std::size_t dropped = 0;
  // Feed drops part of the run and Wake the tail. The two sums must come to exactly 1000, so that
  // no byte is lost or counted twice.
  for (const Exchange& e : line.Feed(noise, kStart + 1ms)) dropped += e.request.size();
  for (const Exchange& e : line.Wake(*line.WakeAt())) dropped += e.request.size();
  EXPECT_EQ(dropped, noise.size());
  EXPECT_EQ(Outcomes(line.Feed(Frame({7, 3, 0, 0, 0, 1}), kStart + 50ms)), (Names{"answered"}));
}

// Times on the wire, rounded up as every time on the wire is: 3.5 characters are 4.0104167 ms at
// 9600 8E1, never the 4.010415 ms of a rounded character times 3.5.
TEST(ModbusTiming, FollowsTheBaud) {
  const LineTiming slow = TimingFor(9600, 11);
  // 11 bits at 9600 baud take 1,145,833.3 ns, rounded up. The gap is worked out from 38.5 bits
  // directly and comes to 4,010,416.7 ns, rounded up in turn.
  EXPECT_EQ(slow.character, 1'145'834ns);
  EXPECT_EQ(slow.frameGap, 4'010'417ns);
  // With no floor given, the line waits just the frame gap.
  EXPECT_EQ(slow.silence, slow.frameGap);
  const LineTiming fast = TimingFor(115200, 10, 16ms);
  // 3.5 characters of 10 bits would take only about 0.3 ms at 115200 baud. Above 19200 baud Modbus
  // uses a fixed gap of 1.75 ms instead.
  EXPECT_EQ(fast.frameGap, 1750us);
  // The floor lengthens the silence that ends a frame, not the gap kept before a reply.
  EXPECT_EQ(fast.silence, 16ms);
}

// The order of the rules matters, since the first one that picks a request wins. With no-reply in
// front, every fifth request is dropped for certain, and the chance rules share the rest, each
// with a seed of its own.
constexpr char kFaulty[] = R"(
protocol = "modbus-rtu"
[[slave]]
id = 7
delay = "5ms..25ms"
seed = 11
fault = [
  "no-reply/every=5",
  "late=300ms/chance=0.1/seed=1",
  "checksum/chance=0.1/seed=2",
  "wrong-id/chance=0.1/seed=3",
  "exception=6/chance=0.1/seed=4",
  "truncate=2/chance=0.1/seed=5",
]
[[slave.holding]]
address = 0
value = 1
)";

// One entry per exchange in both lists, in the same order, so that index k means the same request
// in each.
struct Poll {
  std::vector<FaultKind> faults;
  std::vector<std::chrono::nanoseconds> delays;
};

// Builds a new line each time, so the seeded draws start over. Two calls must therefore give
// identical lists.
Poll PollFaulty() {
  ModbusLine line = MakeLine(kFaulty);
  Poll run;
  auto at = kStart;
  for (int k = 0; k < 200; ++k) {
    // Nothing sleeps here: the delay is reported, not waited for, so a reply due 300 ms late does
    // not hold up the next poll.
    for (const Exchange& e : line.Feed(Frame({7, 3, 0, 0, 0, 1}), at += 100ms)) {
      run.faults.push_back(e.fault);
      run.delays.push_back(e.delay);
    }
  }
  return run;
}

TEST(ModbusFaults, BySeedRepeatExactlyAndDoWhatTheySay) {
  const Poll first = PollFaulty();
  const Poll second = PollFaulty();
  ASSERT_EQ(first.faults.size(), 200u);
  EXPECT_EQ(first.faults, second.faults);
  EXPECT_EQ(first.delays, second.delays);

  std::map<FaultKind, int> seen;
  for (std::size_t k = 0; k < first.faults.size(); ++k) {
    ++seen[first.faults[k]];
    // Every fifth request is dropped whatever the draws say: the first rule wins.
    EXPECT_EQ(first.faults[k] == FaultKind::NoReply, (k + 1) % 5 == 0) << "request " << k + 1;
  }
  for (const FaultKind kind : {FaultKind::Late, FaultKind::Checksum, FaultKind::WrongId,
                               FaultKind::Exception, FaultKind::Truncate}) {
    // About 160 requests remain after the dropped ones. At a chance of 0.1 each rule should take
    // some 10 to 16 of them, so these wide bounds catch a rule that never or far too often
    // applies.
    EXPECT_GT(seen[kind], 3) << FaultName(kind);
    EXPECT_LT(seen[kind], 40) << FaultName(kind);
  }
  bool spread = false;
  for (std::size_t k = 0; k < first.delays.size(); ++k) {
    // A late reply has 300 ms on top of its drawn delay. With that taken off, each of the 200
    // delays has to lie in 5 to 25 ms, those of dropped requests included.
    const auto base = first.delays[k] - (first.faults[k] == FaultKind::Late ? 300ms : 0ms);
    EXPECT_GE(base, 5ms);
    EXPECT_LE(base, 25ms);
    // Guards against a delay that keeps to the range but is the same every time.
    spread = spread || base != first.delays[0];
  }
  EXPECT_TRUE(spread);
}

TEST(ModbusFaults, EachKindShapesTheReply) {
  ModbusLine line = MakeLine(kFaulty);
  auto at = kStart;
  // emplace leaves an existing entry alone, so this holds the first exchange of each kind. The at
  // calls below throw if a kind never came up in the 200 requests.
  std::map<FaultKind, Exchange> example;
  for (int k = 0; k < 200; ++k)
    for (Exchange& e : line.Feed(Frame({7, 3, 0, 0, 0, 1}), at += 100ms))
      example.emplace(e.fault, std::move(e));
  EXPECT_EQ(example.at(FaultKind::None).reply, Frame({7, 3, 2, 0, 1}));
  EXPECT_TRUE(example.at(FaultKind::NoReply).reply.empty());
  EXPECT_EQ(example.at(FaultKind::Late).reply, Frame({7, 3, 2, 0, 1}));
  // The extra 300 ms plus the least delay of 5 ms.
  EXPECT_GE(example.at(FaultKind::Late).delay, 305ms);
  const std::string badCrc = example.at(FaultKind::Checksum).reply;
  // Id, function, byte count and value are untouched; the damage is in the CRC alone.
  EXPECT_EQ(badCrc.substr(0, 5), Bytes({7, 3, 2, 0, 1}));
  EXPECT_FALSE(CrcHolds(badCrc));
  // Frame computes the CRC over id 8, so the reply is valid in itself and a master can notice the
  // fault only by the id.
  EXPECT_EQ(example.at(FaultKind::WrongId).reply, Frame({8, 3, 2, 0, 1}));
  EXPECT_EQ(example.at(FaultKind::Exception).reply, Frame({7, 0x83, 6}));
  // The full reply has 7 bytes, and truncate=2 takes the last two.
  EXPECT_EQ(example.at(FaultKind::Truncate).reply, Bytes({7, 3, 2, 0, 1}));  // no CRC
  // 200 requests with every fifth dropped make 40.
  EXPECT_EQ(line.Counts().Of(FaultKind::NoReply), 40u);
}

// A reply sent sooner would run into the request, as a master tells frames apart by the gap. At
// 19200 baud and 11 bits per character the gap is about 2 ms, so the declared 0.5 ms is raised to
// it.
TEST(ModbusDelay, IsNeverShorterThanTheFrameGap) {
  ModbusLine line = MakeLine(R"(
protocol = "modbus-rtu"
[[slave]]
id = 7
delay = "0.5ms"
[[slave.holding]]
address = 0
)");
  const auto exchanges = line.Feed(Frame({7, 3, 0, 0, 0, 1}), kStart + 1s);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].delay, TimingFor(19200, 11).frameGap);
  // The delay runs from the end of the request, which here is the time of the feed.
  EXPECT_EQ(exchanges[0].SendAt(), kStart + 1s + TimingFor(19200, 11).frameGap);
}

TEST(ModbusValues, MovingValuesAdvanceOncePerSecond) {
  // The counter starts at 65535 so that its first step has to carry into the high word.
  ModbusLine line = MakeLine(R"(
protocol = "modbus-rtu"
[[slave]]
id = 7
[[slave.input]]
address = 0
type = "u32"
source = "counter:start=65535 step=2"
[[slave.input]]
address = 2
type = "f32"
words = "low-first"
source = "ramp:1.5..2.5 step=0.5"
)");
  const auto read = [&](std::chrono::milliseconds at) {
    const auto exchanges = line.Feed(Frame({7, 4, 0, 0, 0, 4}), kStart + at);
    return exchanges.empty() ? std::vector<std::uint16_t>{} : exchanges[0].readValues;
  };
  // 1.5 is 0x3FC00000, 2.0 is 0x40000000: low word first.
  EXPECT_EQ(read(100ms), (std::vector<std::uint16_t>{0, 0xFFFF, 0, 0x3FC0}));
  // A second poll within the same second reads the same values, so it is time that moves them and
  // not the number of reads.
  EXPECT_EQ(read(900ms), (std::vector<std::uint16_t>{0, 0xFFFF, 0, 0x3FC0}));
  // 65535 plus 2 is 65537, or 0x00010001, which puts a 1 in both words; the ramp has made one step
  // of 0.5 to 2.0.
  EXPECT_EQ(read(1100ms), (std::vector<std::uint16_t>{1, 0x0001, 0, 0x4000}));
}

}  // namespace
}  // namespace brannoc::modbus
