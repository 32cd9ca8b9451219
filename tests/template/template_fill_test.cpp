/*
 * Checks the exact bytes that templates produce for a given tick, instant and offset from UTC.
 * Tables hold field texts with their expected output, and each table feeds one parameterized test
 * that parses the text and fills it through FillAt. Passing the tick and the time in, rather than
 * reading a clock, keeps the results repeatable; the test of the system's own offset compares with
 * LocalUtcOffset instead. Further tests fill the example templates from their files and check
 * where an overlong message is cut.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "tests/support/template_support.h"
#include "transmit/template/message_template.h"

namespace brannoc::tpl {
namespace {

using namespace std::chrono_literals;
using test::FillAt;
using test::MustParse;
using test::UtcAt;

// `ticks` and `expected` run in parallel: the test loops over the ticks and uses the same index in
// both, so they must have equal length.
struct TickCase {
  const char* text;
  std::vector<std::uint64_t> ticks;
  std::vector<std::string> expected;  // one message per tick
};

// Counters, ramps and random values by tick number.
const TickCase kTickCases[] = {
    {"{counter}", {0, 1, 2, 10}, {"1", "1", "2", "10"}},
    {"{counter:04}", {7, 12345}, {"0007", "12345"}},
    {"[{counter:4}]", {7}, {"[   7]"}},
    {"{counter:+03}", {5}, {"+05"}},
    {"{counter:start=1,step=2,wrap=1000}", {1, 2, 500, 501}, {"1", "3", "999", "1"}},
    {"{counter:start 0 step 5 wrap 12}", {1, 2, 3, 4}, {"0", "5", "10", "3"}},
    // Without wrap the count runs through all 64 bits and starts again at 0.
    {"{counter:start=18446744073709551615}", {1, 2}, {"18446744073709551615", "0"}},
    // A wrap past 32 bits: the products need the wide modular multiplication.
    {"{counter:step=3000000000000000000,wrap=10000000000000000000}", {5}, {"2000000000000000001"}},
    {"{ramp:0..10 step 5}", {1, 2, 3, 4}, {"0", "5", "10", "0"}},
    {"{ramp:1.5..0 step 0.5}", {1, 2, 4, 5}, {"1.5", "1.0", "0.0", "1.5"}},
    {"{ramp:-1..1 step=0.75,+06}", {1, 2, 3, 4}, {"-01.00", "-00.25", "+00.50", "-01.00"}},
    {"{ramp:0.5..3}", {1, 3, 4}, {"0.5", "2.5", "0.5"}},
    // The values of the random field are fixed by the seed and the tick alone.
    {"{random:1..6 seed=42}",
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
     {"1", "4", "1", "1", "2", "6", "1", "1", "6", "3"}},
    {"{random:-10.00..10.00 seed=3}", {1, 2, 3}, {"-4.11", "-5.66", "0.85"}},
    {"{random:1..6 seed=42 03}", {2}, {"004"}},
};

class TickField : public ::testing::TestWithParam<TickCase> {};

// A value follows from the tick number alone, which is why a case can jump between ticks. With
// start=1, step=2 and wrap=1000, tick 501 gives 1 + 500 * 2 = 1001, which wraps to 1. A ramp
// starts again when the next step would pass its end: -1, -0.25, 0.5, then -1 because 1.25 is
// beyond 1.
TEST_P(TickField, PrintsItsValueForEachTick) {
  const TickCase& c = GetParam();
  const auto t = MustParse(c.text);
  for (std::size_t i = 0; i < c.ticks.size(); ++i)
    EXPECT_EQ(FillAt(t, c.ticks[i]), c.expected[i]) << c.text << " at tick " << c.ticks[i];
}

INSTANTIATE_TEST_SUITE_P(Fields, TickField, ::testing::ValuesIn(kTickCases));

TEST(RandomField, RepeatsPerTickInAnyOrderAndCoversItsRange) {
  // The ranges are single digits, so the three values stand at positions 0, 2 and 4 of the
  // message.
  const auto t = MustParse("{random:0..9}/{random:0..9}/{random:0..9 seed=1}");
  std::set<std::string> seen;
  std::vector<std::string> firstRun;
  for (std::uint64_t tick = 1; tick <= 200; ++tick) {
    firstRun.push_back(FillAt(t, tick));
    seen.insert(firstRun.back().substr(0, 1));
  }
  EXPECT_EQ(seen.size(), 10u);
  // Going backwards with a newly parsed template for each tick shows that no value depends on
  // earlier fills. The unsigned counter ends the loop at 0, before it could wrap.
  for (std::uint64_t tick = 200; tick >= 1; --tick)
    ASSERT_EQ(FillAt(MustParse("{random:0..9}/{random:0..9}/{random:0..9 seed=1}"), tick),
              firstRun[tick - 1]);
  // Fields without a seed get 1, 2, ... in order: the first matches an explicit seed=1, the second
  // differs from it.
  int sameFirst = 0, sameSecond = 0;
  for (const auto& m : firstRun) {
    sameFirst += m[0] == m[4];
    sameSecond += m[2] == m[4];
  }
  EXPECT_EQ(sameFirst, 200);
  // Unrelated digits agree about once in ten, so around 20 of the 200 are expected to match.
  EXPECT_LT(sameSecond, 60);
}

struct ClockCase {
  const char* text;
  std::string expected;
};

// 2013-04-01 (a Monday, day 91) 12:28:30.1234567 UTC.
const ClockCase kClockCases[] = {
    {"{utctime:%Y-%m-%d %H:%M:%S}", "2013-04-01 12:28:30"},
    {"{utcdate:%F|%T}", "2013-04-01|12:28:30"},
    {"{utcdate:%y/%m/%d %e %j %b %a}", "13/04/01  1 091 Apr Mon"},
    {"{utctime:%I %p %%}", "12 PM %"},
    {"{utctime:%S.%3N|%1N|%6N|%N}", "30.123|1|123456|123456700"},
    {"{utctime:%s %z}", "1364819310 +0000"},
    {"{utctime}|{utcdate}", "12:28:30|2013-04-01"},
    // Local time: five and a half hours east of UTC.
    {"{time:%H:%M %z} {date}", "17:58 +0530 2013-04-01"},
    // Field text outside the format is plain text: a colon, commas, spaces.
    {"{utctime:%H,%M, %S}", "12,28, 30"},
};

class ClockField : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ClockField, PrintsTheInstantItsWay) {
  const auto t = MustParse(GetParam().text);
  // One instant and one offset serve the whole table: UTC fields ignore the offset, while local
  // ones add it, 12:28 + 5:30 = 17:58. Fractions are cut, not rounded, so %6N gives 123456
  // although the next digit is 7.
  EXPECT_EQ(FillAt(t, 1, UtcAt(2013, 4, 1, 12, 28, 30, 123456700), 5h + 30min), GetParam().expected)
      << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Formats, ClockField, ::testing::ValuesIn(kClockCases));

TEST(ClockField, CrossesDaysBothWaysAndHandlesMidnightAndTimesBefore1970) {
  const auto t = MustParse("{date:%F} {time:%T.%3N %I %p %z}");
  // Two hours back from 01:00 falls on the previous day and in the previous month, so the date has
  // to be taken after the offset is added.
  EXPECT_EQ(FillAt(t, 1, UtcAt(2013, 4, 1, 1, 0, 0), -2h), "2013-03-31 23:00:00.000 11 PM -0200");
  EXPECT_EQ(FillAt(t, 1, UtcAt(2013, 4, 1, 23, 30, 0), 30min),
            "2013-04-02 00:00:00.000 12 AM +0030");
  // This instant lies half a second before the epoch. Its seconds must be rounded down; rounding
  // toward zero would print the first second of 1970.
  EXPECT_EQ(FillAt(t, 1, UtcAt(1969, 12, 31, 23, 59, 59, 500000000), 0s),
            "1969-12-31 23:59:59.500 11 PM +0000");
  // 2012 is a leap year, so its last day is number 366.
  EXPECT_EQ(FillAt(MustParse("{utcdate:%j %F}"), 1, UtcAt(2012, 12, 31, 0, 0, 0)),
            "366 2012-12-31");
}

// The expected text is built from LocalUtcOffset for the same instant, so the test holds in
// whatever time zone it runs.
TEST(ClockField, LocalTimeWithoutAnOffsetAsksTheSystem) {
  const auto t = MustParse("{time:%z}");
  const auto now = UtcAt(2013, 4, 1, 12, 28, 30);
  const auto offset = std::chrono::duration_cast<std::chrono::minutes>(LocalUtcOffset(now));
  char expected[8];
  // The sign is taken off before the minutes are split; otherwise -90 would give -1 and -30
  // instead of "-0130".
  const auto m = offset.count() < 0 ? -offset.count() : offset.count();
  std::snprintf(expected, sizeof expected, "%c%02d%02d", offset.count() < 0 ? '-' : '+',
                static_cast<int>(m / 60), static_cast<int>(m % 60));
  // No offset is different from an offset of zero: nullopt makes Fill look up the local one.
  EXPECT_EQ(t.Fill({1, now, std::nullopt}).bytes, expected);
}

struct ChecksumCase {
  const char* field;
  std::string expected;  // its bytes over "123456789"
};

// Every checksum against its published check value, in each output form.
const ChecksumCase kChecksumCases[] = {
    {"{crc16-arc}", "BB3D"},
    {"{crc16-arc:lower}", "bb3d"},
    {"{crc16-arc:le}", "3DBB"},
    {"{crc16-arc:raw}", "\xBB\x3D"},
    {"{crc16-modbus:raw,le}", "\x37\x4B"},
    {"{crc16-modbus}", "4B37"},
    {"{crc16-ccitt}", "29B1"},
    {"{crc16-xmodem:lower le}", "c331"},
    {"{crc32}", "CBF43926"},
    {"{crc32:raw le}", "\x26\x39\xF4\xCB"},
    {"{xor8}", "31"},
    {"{sum8:lower}", "dd"},
    {"{sum8:raw}", "\xDD"},
};

class ChecksumField : public ::testing::TestWithParam<ChecksumCase> {};

// The markers print nothing and the angle brackets stand outside them, so just the nine digits are
// summed. For sum8 they add up to 0x1DD, which leaves DD.
TEST_P(ChecksumField, GivesTheCheckValueInItsForm) {
  const auto t = MustParse(std::string("<{begin}123456789{end}>") + GetParam().field);
  EXPECT_EQ(FillAt(t, 1), "<123456789>" + GetParam().expected) << GetParam().field;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChecksumField, ::testing::ValuesIn(kChecksumCases));

TEST(ChecksumField, CoversTheLastClosedRangeWithItsFieldsFilled) {
  // A and C lie outside the markers; the XOR of the single byte B is its own code, 0x42.
  EXPECT_EQ(FillAt(MustParse("A{begin}B{end}C{xor8}"), 1), "ABC42");
  // A checksum takes the range closed last before it, and two may share one: the final xor8 and
  // sum8 both cover "2", which is 0x32.
  EXPECT_EQ(FillAt(MustParse("{begin}1{end}{xor8}{begin}2{end}{xor8}{sum8}"), 1),
            "1312"
            "32"
            "32");
  // The range holds the counter's bytes: "12" -> 0x31 ^ 0x32.
  EXPECT_EQ(FillAt(MustParse("{begin}{counter}{end}{xor8}"), 12), "1203");
}

TEST(LiveVeskExample, AtTheBuiltInInstantGivesTheBuiltInBytes) {
  const auto loaded = LoadTemplateFile(BRANNOC_EXAMPLES_DIR "/live-vesk.tpl");
  ASSERT_TRUE(std::holds_alternative<MessageTemplate>(loaded)) << FormatError(std::get<1>(loaded));
  const auto& t = std::get<MessageTemplate>(loaded);
  // The literal is split after \x01 and \x03 because a hex escape would swallow the hex digits
  // that follow it.
  const std::string builtIn =
      "\x01"
      "00 0090 13/04/01 12:28:30 #0: 0 #1: 360 #2: 2229 #3: 2815 #4: 0 #5: 0 #6: 30163 "
      "#7: 517 #8: 517 #9: 424 #10: 574 #11:X0\x03"
      "6F7C\r\n";
  ASSERT_EQ(builtIn.size(), 127u);
  EXPECT_EQ(t.FixedSize(), 127u);
  // The template prints local time: 12:28:30 two hours east of UTC is 10:28:30 UTC.
  EXPECT_EQ(FillAt(t, 1, UtcAt(2013, 4, 1, 10, 28, 30), 2h), builtIn);
  const std::string later = FillAt(t, 2, UtcAt(2024, 2, 29, 23, 59, 58), 0s);
  EXPECT_EQ(later.substr(0, 29),
            "\x01"
            "00 0090 24/02/29 23:59:58 #0");
  // The CRC starts at 121, six bytes before the end of 127. A changed date and time must change it
  // too, and Match below confirms that the new value is right.
  EXPECT_NE(later.substr(121, 4), "6F7C");
  EXPECT_EQ(t.Match(later).status, MatchStatus::Good);
}

TEST(Examples, CounterAndNmeaSentenceFill) {
  const auto counter =
      std::get<MessageTemplate>(LoadTemplateFile(BRANNOC_EXAMPLES_DIR "/counter.tpl"));
  EXPECT_EQ(FillAt(counter, 42, UtcAt(2013, 4, 1, 12, 28, 30, 7000000), 0s),
            "COUNT 000042 2013-04-01 12:28:30.007\r\n");

  const auto nmea = std::get<MessageTemplate>(LoadTemplateFile(BRANNOC_EXAMPLES_DIR "/nmea.tpl"));
  const std::string sentence = FillAt(nmea, 3);
  // Stops the test on a short sentence, because size() - 4 below would wrap around.
  ASSERT_GE(sentence.size(), 6u);
  EXPECT_EQ(sentence.substr(0, 9), "$BRXDR,C,");
  EXPECT_NE(sentence.find(",C,TEMP,P,1001.0,B,PRESS*"), std::string::npos) << sentence;
  // The sentence's checksum is worked out here independently, as the XOR of the bytes between '$'
  // and '*', with neither of them included.
  unsigned char x = 0;
  for (std::size_t i = 1; sentence[i] != '*'; ++i) x ^= static_cast<unsigned char>(sentence[i]);
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", x);
  EXPECT_EQ(sentence.substr(sentence.size() - 4), std::string(hex) + "\r\n");
}

// A message holds at most 1023 bytes. Tick 1 adds "99" for 1022; tick 2 adds 99 + 901 = 1000 for
// 1024, so the last digit is dropped and `cut` is set.
TEST(MessageSize, LongMessageIsCutAndSaysSo) {
  const auto t = MustParse(std::string(1020, 'x') + "{counter:start=99,step=901}");
  const auto fits = t.Fill({1, {}, 0s});
  EXPECT_EQ(fits.bytes.size(), 1022u);
  EXPECT_FALSE(fits.cut);
  const auto cut = t.Fill({2, {}, 0s});  // 1000: one byte too many
  EXPECT_TRUE(cut.cut);
  EXPECT_EQ(cut.bytes, std::string(1020, 'x') + "100");
}

}  // namespace
}  // namespace brannoc::tpl
