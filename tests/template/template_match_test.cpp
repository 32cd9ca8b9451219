/*
 * Tests Match, which holds a received message against a template and tells a good one from a wrong
 * shape or a wrong checksum, with the offset where it decided. A table varies one well-formed
 * message built by Framed, which appends a correct CRC so that a damaged body fails on its shape
 * alone. Other tests fill templates and match the result, which ties Match to Fill, and look at
 * fields whose end is not obvious from the bytes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <variant>

#include "tests/support/template_support.h"
#include "transmit/template/crc.h"
#include "transmit/template/message_template.h"

namespace brannoc::tpl {
namespace {

using namespace std::chrono_literals;
using test::FillAt;
using test::MustParse;
using test::UtcAt;

// The range opens before \x01 and closes after \x03, so both control bytes are part of the CRC, as
// they are of the body given to Framed.
constexpr char kFramed[] =
    "{begin}\\x01{counter:04,wrap=10000} {date:%y/%m/%d} {time:%H:%M:%S.%3N} "
    "T={ramp:-5.0..5.0 step 2.5} R={random:0..99 seed=3}\\x03{end}{crc16-arc}\\r\\n";

// `body` followed by its CRC-16/ARC in upper-case hex and CR LF, as kFramed sends it.
std::string Framed(const std::string& body) {
  // Four hex digits and the terminating null.
  char crc[5];
  std::snprintf(crc, sizeof crc, "%04X",
                static_cast<unsigned>(ComputeChecksum(ChecksumKind::Crc16Arc, body)));
  return body + crc + "\r\n";
}

// Must stay above kMatchCases, whose initializers read it: globals in one source file are
// initialized in the order of their definitions.
const std::string kGoodBody =
    "\x01"
    "0042 13/04/01 12:28:30.123 T=-2.5 R=7\x03";

// For a good message `offset` is its whole length, and for a bad checksum it is where the checksum
// starts. For a bad shape it can lie inside a field, as with month 13 at 9, or after one: of "100"
// the random field takes "10", and the ETX is then missed at 39.
struct MatchCase {
  const char* what;
  std::string message;
  MatchStatus status;
  std::size_t offset;
};

// Layout of the good message: counter at 1, date at 6, time at 15, ramp at 30, random at 37, ETX
// at 38, CRC at 39, CR LF at 43; 45 bytes.
const MatchCase kMatchCases[] = {
    {"good", Framed(kGoodBody), MatchStatus::Good, 45},
    {"checksum of other bytes", kGoodBody + Framed("x").substr(1), MatchStatus::BadChecksum, 39},
    {"letter in the counter",
     Framed("\x01"
            "00a2 13/04/01 12:28:30.123 T=-2.5 R=7\x03"),
     MatchStatus::BadShape, 1},
    {"counter short of its width",
     Framed("\x01"
            "042 13/04/01 12:28:30.123 T=-2.5 R=7\x03"),
     MatchStatus::BadShape, 1},
    {"month 13",
     Framed("\x01"
            "0042 13/13/01 12:28:30.123 T=-2.5 R=7\x03"),
     MatchStatus::BadShape, 9},
    {"ramp value off its steps",
     Framed("\x01"
            "0042 13/04/01 12:28:30.123 T=1.0 R=7\x03"),
     MatchStatus::BadShape, 30},
    {"ramp value past its end",
     Framed("\x01"
            "0042 13/04/01 12:28:30.123 T=7.5 R=7\x03"),
     MatchStatus::BadShape, 30},
    {"ramp value without its decimal",
     Framed("\x01"
            "0042 13/04/01 12:28:30.123 T=-2 R=7\x03"),
     MatchStatus::BadShape, 30},
    {"random value past its range",
     Framed("\x01"
            "0042 13/04/01 12:28:30.123 T=-2.5 R=100\x03"),
     MatchStatus::BadShape, 39},
    {"line end missing", Framed(kGoodBody).substr(0, 43), MatchStatus::BadShape, 43},
    {"a byte too many", Framed(kGoodBody) + "X", MatchStatus::BadShape, 45},
    {"empty", "", MatchStatus::BadShape, 0},
};

class MatchMessage : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchMessage, SaysGoodBadShapeOrBadChecksumAndWhere) {
  const MatchCase& c = GetParam();
  const auto result = MustParse(kFramed).Match(c.message);
  EXPECT_EQ(result.status, c.status) << c.what;
  EXPECT_EQ(result.offset, c.offset) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Messages, MatchMessage, ::testing::ValuesIn(kMatchCases));

TEST(Match, VariableWidthFieldBeforeHexChecksumFindsTheSplit) {
  // The counter takes digits only as long as the checksum still finds its four hex digits.
  const auto t = MustParse("{begin}{counter}{end}{crc16-xmodem}");
  // The CRC's hex digits can be decimal digits too, so the counter may not simply take the longest
  // run.
  for (const std::uint64_t tick : {1u, 12345u, 987654321u}) {
    const std::string message = FillAt(t, tick);
    EXPECT_EQ(t.Match(message).status, MatchStatus::Good) << message;
    std::string wrong = message;
    // Another hex digit keeps the shape intact, so the checksum alone is wrong.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    const auto result = t.Match(wrong);
    EXPECT_EQ(result.status, MatchStatus::BadChecksum) << wrong;
    EXPECT_EQ(result.offset, message.size() - 4);
  }
}

// In the last template, tick 10 fills "1010" and the checksum "01". Taking "101" as the first
// counter fits the shape but would need the checksum "30", so Match has to go back and try "10".
TEST(Match, EverythingTheTemplatesFillMatches) {
  const char* templates[] = {
      kFramed,
      "{utctime:%F %T.%N %e %j %b %a %I %p %z %s}|{time:%H%M%S %z}",
      "{counter:+6,start=5,step=7}|{counter}|{ramp:-2.25..2 step 0.25 +06}|{random:-1.5..1.5 5}",
      "{begin}{random:0..255}{end}{crc32:raw le}{begin}x{end}{sum8:lower}{xor8:raw}",
      "{counter:wrap=7}{counter:start=10,wrap=20}{begin}{ramp:9..0 step 3}{end}{crc16-modbus:le}",
      // Two counters in one digit run: from tick 10 only the checksum tells where the first
      // ends, and the longest first counter is the wrong split.
      "{begin}{counter}{end}{counter}{xor8}\\r\\n",
  };
  auto now = UtcAt(1999, 12, 31, 23, 59, 50, 999000000);
  for (const char* text : templates) {
    const auto t = MustParse(text);
    for (std::uint64_t tick = 1; tick <= 40; ++tick) {
      // The time runs on from one template to the next, and 997 ms changes the milliseconds as
      // well as the second.
      now += 997ms;
      const std::string message = FillAt(t, tick, now, -(3h + 30min));
      ASSERT_EQ(t.Match(message).status, MatchStatus::Good)
          << text << " at tick " << tick << ": " << message;
    }
  }
}

TEST(Match, RawChecksumBytesMayBeAnyByte) {
  const auto t = MustParse("{begin}A{end}{crc16-arc:raw}\\r\\n");
  const std::string message = FillAt(t, 1);
  EXPECT_EQ(t.Match(message).status, MatchStatus::Good);
  EXPECT_EQ(t.Match(std::string("A\x01\x02\r\n")).status, MatchStatus::BadChecksum);
  // The raw checksum takes two bytes whatever they are, here 0x01 and the CR; the LF then stands
  // where the CR should be.
  EXPECT_EQ(t.Match(std::string("A\x01\r\n")).status, MatchStatus::BadShape);
}

}  // namespace
}  // namespace brannoc::tpl
