/*
 * Tests faults that are put into messages on purpose: how a fault's text is parsed, which ticks it
 * picks and what it does to the filled bytes. ParseFault gives either a Fault or a reason as a
 * string, and the table covers both outcomes. Selects is checked by recording its answers as a
 * string with one character per tick. The last tests pass a fault to Fill and hand damaged
 * messages to Match, which must report them.
 */
#include "transmit/template/fault.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>

#include "tests/support/template_support.h"
#include "transmit/template/message_template.h"

namespace brannoc::tpl {
namespace {

using test::MustParse;

// When `refused` is set, the test returns before it looks at the other expected values. For texts
// with a chance, `every` is expected to be 0; the chance and the seed themselves are not compared
// here.
struct FaultCase {
  const char* text;
  Fault::Kind kind;  // None for a refused text when `refused`
  std::uint64_t every;
  std::size_t bytes;
  const char* refused;  // a part of the error, or nullptr when the text is read
};

const FaultCase kFaultCases[] = {
    {"checksum/every=10", Fault::Kind::Checksum, 10, 0, nullptr},
    {"truncate=5/every=50", Fault::Kind::Truncate, 50, 5, nullptr},
    {"truncate=1/every=1", Fault::Kind::Truncate, 1, 1, nullptr},
    {"", Fault::Kind::None, 0, 0, nullptr},
    {"none", Fault::Kind::None, 0, 0, nullptr},
    {"checksum", Fault::Kind::None, 0, 0, "no /every=N"},
    {"checksum/every=0", Fault::Kind::None, 0, 0, "every=N with N at least 1"},
    {"checksum/every=1x", Fault::Kind::None, 0, 0, "every=N"},
    {"checksum/each=3", Fault::Kind::None, 0, 0, "every=N"},
    {"truncate/every=5", Fault::Kind::None, 0, 0, "unknown fault \"truncate\""},
    {"truncate=0/every=5", Fault::Kind::None, 0, 0, "byte count of at least 1"},
    {"truncate=-2/every=5", Fault::Kind::None, 0, 0, "byte count"},
    {"crc/every=5", Fault::Kind::None, 0, 0, "unknown fault \"crc\""},
    {"checksum/chance=0.25", Fault::Kind::Checksum, 0, 0, nullptr},
    {"truncate=2/chance=1/seed=0", Fault::Kind::Truncate, 0, 2, nullptr},
    {"checksum/chance=1.5", Fault::Kind::None, 0, 0, "chance=P (0 to 1)"},
    {"checksum/chance=-0.1", Fault::Kind::None, 0, 0, "chance=P"},
    {"checksum/chance=0.1/seed=x", Fault::Kind::None, 0, 0, "seed=S"},
};

class FaultText : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultText, IsReadOrRefusedWithAReason) {
  const FaultCase& c = GetParam();
  const auto parsed = ParseFault(c.text);
  if (c.refused) {
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.text;
    EXPECT_NE(std::get<std::string>(parsed).find(c.refused), std::string::npos)
        << c.text << " -> " << std::get<std::string>(parsed);
    return;
  }
  // The streamed std::get runs only when the assertion fails, so it does not throw when the
  // variant holds a Fault.
  ASSERT_TRUE(std::holds_alternative<Fault>(parsed))
      << c.text << " -> " << std::get<std::string>(parsed);
  const Fault& fault = std::get<Fault>(parsed);
  EXPECT_EQ(fault.kind, c.kind) << c.text;
  EXPECT_EQ(fault.every, c.every) << c.text;
  EXPECT_EQ(fault.bytes, c.bytes) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Texts, FaultText, ::testing::ValuesIn(kFaultCases));

// Ticks 3, 6 and 9 are picked. Tick 0 is not, although 0 is divisible by 3, so a bare remainder
// test would not be enough.
TEST(FaultSelection, EveryNthTickCountedFromOne) {
  const Fault fault{Fault::Kind::Checksum, 3, 0};
  std::string picked;
  for (std::uint64_t tick = 0; tick <= 10; ++tick) picked += fault.Selects(tick) ? 'x' : '.';
  EXPECT_EQ(picked, "...x..x..x.");
  EXPECT_TRUE((Fault{Fault::Kind::Truncate, 1, 1}.Selects(1)));
  EXPECT_FALSE((Fault{Fault::Kind::None, 1, 0}.Selects(1)));
}

// A chance pick depends only on its seed and the tick: the same ticks in every run, about the
// share asked for, and other ticks for another seed.
TEST(FaultSelection, ByChanceFromASeed) {
  // Starting at tick 0 makes the index in the string equal to the tick, so 2001 characters stand
  // for ticks 0 to 2000.
  const auto picks = [](std::string_view text) {
    const Fault fault = std::get<Fault>(ParseFault(text));
    std::string picked;
    for (std::uint64_t tick = 0; tick <= 2000; ++tick) picked += fault.Selects(tick) ? 'x' : '.';
    return picked;
  };
  const std::string first = picks("checksum/chance=0.1/seed=4");
  EXPECT_EQ(first, picks("checksum/chance=0.1/seed=4"));
  EXPECT_NE(first, picks("checksum/chance=0.1/seed=5"));
  EXPECT_EQ(first[0], '.');
  const auto count = std::count(first.begin(), first.end(), 'x');
  // A tenth of 2000 ticks is about 200. The bounds are wide, and with a fixed seed the count is
  // the same in every run.
  EXPECT_GT(count, 140);
  EXPECT_LT(count, 260);
  EXPECT_EQ(picks("checksum/chance=0"), std::string(2001, '.'));
  // Even a chance of 1 leaves tick 0 out.
  EXPECT_EQ(picks("checksum/chance=1"), "." + std::string(2000, 'x'));
}

class FaultedFill : public ::testing::Test {
 protected:
  const MessageTemplate framed_ = MustParse("<{begin}123456789{end}>{crc16-arc}{xor8:raw}\\r\\n");
  // The CRC is printed as hex digits but the XOR as one raw byte, 0x31. With the line end the
  // message has 18 bytes.
  const std::string good_ = "<123456789>BB3D\x31\r\n";
};

TEST_F(FaultedFill, ChecksumFaultInvertsEveryChecksumOnlyOnSelectedTicks) {
  const Fault fault = std::get<Fault>(ParseFault("checksum/every=2"));
  const Filled plain = framed_.Fill({1, {}, {}}, fault);
  EXPECT_EQ(plain.bytes, good_);
  EXPECT_FALSE(plain.faulted);
  const Filled bad = framed_.Fill({2, {}, {}}, fault);
  // Inverting happens on the value, before it is printed: 0xBB3D becomes 0x44C2 and 0x31 becomes
  // 0xCE, so the shape stays valid.
  EXPECT_EQ(bad.bytes, "<123456789>44C2\xCE\r\n");
  EXPECT_TRUE(bad.faulted);
  const auto match = framed_.Match(bad.bytes);
  EXPECT_EQ(match.status, MatchStatus::BadChecksum);
  // Both checksums are wrong; the offset is that of the first, right after the 11 bytes of
  // "<123456789>".
  EXPECT_EQ(match.offset, 11u);
  // Tick 2 is selected, but with no checksum to invert the message is not reported as faulted.
  EXPECT_FALSE(MustParse("no checksum").Fill({2, {}, {}}, fault).faulted);
}

TEST_F(FaultedFill, TruncateFaultDropsTheLastBytesAfterAnyCut) {
  const Fault fault = std::get<Fault>(ParseFault("truncate=5/every=2"));
  EXPECT_EQ(framed_.Fill({3, {}, {}}, fault).bytes, good_);
  const Filled shortened = framed_.Fill({4, {}, {}}, fault);
  // 13 of the 18 bytes remain, ending in the middle of the CRC.
  EXPECT_EQ(shortened.bytes, good_.substr(0, good_.size() - 5));
  EXPECT_TRUE(shortened.faulted);
  EXPECT_EQ(framed_.Match(shortened.bytes).status, MatchStatus::BadShape);

  // Dropping more bytes than there are gives an empty message.
  const Filled emptied = framed_.Fill({2, {}, {}}, Fault{Fault::Kind::Truncate, 2, 100});
  EXPECT_EQ(emptied.bytes, "");
  EXPECT_TRUE(emptied.faulted);

  // The full text has 1024 bytes and is first cut to 1023; the fault then takes the "100" left of
  // the counter. In the other order a digit would survive.
  const auto tooLong = MustParse(std::string(1020, 'x') + "{counter:start=1000}");
  const Filled both = tooLong.Fill({1, {}, {}}, Fault{Fault::Kind::Truncate, 1, 3});
  EXPECT_TRUE(both.cut);
  EXPECT_EQ(both.bytes, std::string(1020, 'x'));
}

}  // namespace
}  // namespace brannoc::tpl
