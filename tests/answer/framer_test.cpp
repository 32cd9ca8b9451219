#include "transmit/answer/framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brannoc::answer {
namespace {

using namespace std::chrono_literals;

// One read: its bytes and when they arrived, in ms from the start. A read with no bytes is a
// wake-up (Expire) at that time.
struct Read {
  std::string bytes;
  int atMs;
};

struct FramingCase {
  const char* what;
  Framing framing;
  std::vector<Read> reads;
  // What comes out, in order: a request's bytes, "overlong:SIZE" or "incomplete:SIZE".
  std::vector<std::string> expected;
  FramerCounts counts;
};

Framing Ends(std::vector<std::string> ends, std::size_t limit = kDefaultRequestLimit) {
  return Framing{EndBytes{std::move(ends)}, limit, {}};
}

Framing Gap(Duration gap, std::size_t limit = kDefaultRequestLimit) {
  return Framing{SilenceGap{gap}, limit, {}};
}

std::string Describe(const Frame& frame) {
  switch (frame.kind) {
    case Frame::Kind::Request:
      return frame.bytes;
    case Frame::Kind::Overlong:
      return "overlong:" + std::to_string(frame.size);
    case Frame::Kind::Incomplete:
      return "incomplete:" + std::to_string(frame.size);
  }
  return "?";
}

const FramingCase kFramingCases[] = {
    {"a request split over reads",
     Ends({"\n"}),
     {{"*ID", 0}, {"N?", 1}, {"\n", 2}},
     {"*IDN?"},
     {1, 0, 0}},
    {"two requests in one read", Ends({"\n"}), {{"A?\nB?\n", 0}}, {"A?", "B?"}, {2, 0, 0}},
    {"CR LF preferred to LF where both end",
     Ends({"\r\n", "\n"}),
     {{"A\r\nB\n", 0}},
     {"A", "B"},
     {2, 0, 0}},
    {"CR LF split between reads",
     Ends({"\r\n"}),
     {{"MEAS?\r", 0}, {"\nX\r", 1}, {"\n", 2}},
     {"MEAS?", "X"},
     {2, 0, 0}},
    {"ETX ends, bytes after it start the next",
     Ends({"\x03"}),
     {{"\x02"
       "ab\x03\x02"
       "c",
       0}},
     {"\x02"
      "ab"},
     {1, 0, 0}},
    {"an empty request between two ends", Ends({"\n"}), {{"\n\n", 0}}, {"", ""}, {2, 0, 0}},
    {"overlong: dropped, counted, the next request read",
     Ends({"\n"}, 4),
     {{"123456789", 0}, {"0\nOK\n", 1}},
     {"overlong:10", "OK"},
     {1, 1, 0}},
    {"a request of exactly the limit is kept",
     Ends({"\r\n"}, 4),
     {{"1234\r\n12345\r\n", 0}},
     {"1234", "overlong:5"},
     {1, 1, 0}},
    {"a silence gap closes a request on wake-up",
     Gap(5ms),
     {{"\x05", 0}, {"", 4}, {"", 5}},
     {"\x05"},
     {1, 0, 0}},
    {"bytes within the gap join the request",
     Gap(5ms),
     {{"AB", 0}, {"CD", 4}, {"", 9}},
     {"ABCD"},
     {1, 0, 0}},
    {"bytes after the gap close it first (a late wake-up)",
     Gap(5ms),
     {{"AB", 0}, {"CD", 20}},
     {"AB"},
     {1, 0, 0}},
    {"a gap-framed request over the limit is dropped",
     Gap(5ms, 3),
     {{"ABCDE", 0}, {"", 5}, {"OK", 6}, {"", 11}},
     {"overlong:5", "OK"},
     {1, 1, 0}},
    {"fixed length",
     Framing{FixedLength{3}, kDefaultRequestLimit, {}},
     {{"abcde", 0}, {"f", 1}},
     {"abc", "def"},
     {2, 0, 0}},
    {"length field, big-endian, counting what follows",
     Framing{LengthField{1, 2, false, true, 0}, kDefaultRequestLimit, {}},
     {{std::string("\x01\x00\x02xy\x01\x00", 7), 0}, {std::string("\x00", 1), 1}},
     {std::string("\x01\x00\x02xy", 5), std::string("\x01\x00\x00", 3)},
     {2, 0, 0}},
    {"length field, little-endian, counting all, with an adjustment for a CRC",
     Framing{LengthField{0, 1, true, false, 2}, kDefaultRequestLimit, {}},
     {{"\x03"
       "abcd",
       0}},
     {"\x03"
      "abcd"},
     {1, 0, 0}},
    {"length field over the limit: skipped whole, then in step again",
     Framing{LengthField{0, 1, false, true, 0}, 4, {}},
     {{"\x09"
       "12345",
       0},
      {"6789\x02"
       "ok",
       1}},
     {"overlong:10",
      "\x02"
      "ok"},
     {1, 1, 0}},
    {"idle drop discards a partial request",
     Framing{EndBytes{{"\n"}}, kDefaultRequestLimit, 10ms},
     {{"noise", 0}, {"", 10}, {"OK\n", 11}},
     {"incomplete:5", "OK"},
     {1, 0, 1}},
};

class Framings : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framings, CutTheStreamIntoRequests) {
  const FramingCase& c = GetParam();
  ASSERT_EQ(CheckFraming(c.framing), std::nullopt) << c.what;
  Framer framer(c.framing);
  const Clock::time_point start{};
  std::vector<std::string> got;
  for (const auto& read : c.reads) {
    const auto at = start + std::chrono::milliseconds(read.atMs);
    if (read.bytes.empty()) {
      for (const auto& frame : framer.Wake(at)) got.push_back(Describe(frame));
      continue;
    }
    for (const auto& frame : framer.Feed(read.bytes, at)) got.push_back(Describe(frame));
  }
  EXPECT_EQ(got, c.expected) << c.what;
  EXPECT_EQ(framer.Counts().requests, c.counts.requests) << c.what;
  EXPECT_EQ(framer.Counts().overlong, c.counts.overlong) << c.what;
  EXPECT_EQ(framer.Counts().incomplete, c.counts.incomplete) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, Framings, ::testing::ValuesIn(kFramingCases));

// However a stream is split into reads, the same requests come out: whole, and byte by byte.
TEST(Framer, TheSplitOfReadsChangesNothing) {
  const std::string stream =
      "\x03"
      "abc\x02"
      "ok\r\n\x0a"
      "0123456789\r\n\x01x\n";
  const Framing framings[] = {
      Ends({"\r\n", "\n"}, 8),
      Framing{FixedLength{5}, kDefaultRequestLimit, {}},
      Framing{LengthField{0, 1, false, true, 0}, 6, {}},
  };
  for (const auto& framing : framings) {
    Framer whole(framing);
    std::vector<std::string> expected;
    for (const auto& frame : whole.Feed(stream, Clock::time_point{}))
      expected.push_back(Describe(frame));
    Framer bytewise(framing);
    std::vector<std::string> got;
    for (const char byte : stream)
      for (const auto& frame : bytewise.Feed(std::string(1, byte), Clock::time_point{}))
        got.push_back(Describe(frame));
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(expected.empty());
  }
}

// A poll loop sleeps until WakeAt: none while nothing is pending, the last byte plus the gap
// while a request is open, and a request closed by silence is timed at its last byte (from which a
// reply's delay is measured).
TEST(Framer, WakeAtIsTheLastBytePlusTheGap) {
  Framer framer(Gap(3500us));
  const Clock::time_point start{};
  EXPECT_EQ(framer.WakeAt(), std::nullopt);
  EXPECT_TRUE(framer.Feed("AB", start).empty());
  EXPECT_EQ(framer.WakeAt(), start + 3500us);
  EXPECT_TRUE(framer.Feed("C", start + 2ms).empty());
  EXPECT_EQ(framer.WakeAt(), start + 5500us);
  EXPECT_TRUE(framer.Wake(start + 5499us).empty());
  const auto frames = framer.Wake(start + 6ms);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes, "ABC");
  EXPECT_EQ(frames[0].last, start + 2ms);
  EXPECT_EQ(framer.WakeAt(), std::nullopt);
}

// End-byte framing without an idle drop never asks to be woken: it waits for bytes alone.
TEST(Framer, EndBytesAloneNeedNoWakeUp) {
  Framer framer(Ends({"\n"}));
  framer.Feed("partial", Clock::time_point{});
  EXPECT_EQ(framer.WakeAt(), std::nullopt);
}

// A cut line drops the partial request, counted, so that bytes after the cut never complete it;
// rules read again under the same framing keep it, as it is the line's bytes in flight, and under
// another drop it as a cut does. The counts go on either way.
TEST(Framer, ACutDropsThePartialRequestAndTheSameFramingKeepsIt) {
  const Clock::time_point start{};
  Framer framer(Ends({"\n"}));
  framer.Feed("A\nQ1", start);
  const auto cut = framer.Cut();
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].kind, Frame::Kind::Incomplete);
  auto after = framer.Feed("23\n", start + 1ms);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].bytes, "23");

  framer.Feed("Q1", start + 2ms);
  EXPECT_TRUE(framer.Reframe(Ends({"\n"})).empty());
  after = framer.Feed("23\n", start + 3ms);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].bytes, "Q123");

  framer.Feed("Q1", start + 4ms);
  const auto reframed = framer.Reframe(Ends({"\r"}));
  ASSERT_EQ(reframed.size(), 1u);
  EXPECT_EQ(reframed[0].kind, Frame::Kind::Incomplete);
  EXPECT_EQ(framer.Counts().requests, 3u);
  EXPECT_EQ(framer.Counts().incomplete, 2u);
  EXPECT_TRUE(framer.Cut().empty());
}

// However long a request without an end runs on, the framer keeps only a tail of it.
TEST(Framer, AnEndlessRequestIsNeverBufferedWhole) {
  Framer framer(Ends({"\r\n"}, 16));
  const std::string chunk(1000, 'x');
  for (int k = 0; k < 1000; ++k) framer.Feed(chunk, Clock::time_point{});
  const auto frames = framer.Feed("\r\nOK\r\n", Clock::time_point{});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, Frame::Kind::Overlong);
  EXPECT_EQ(frames[0].size, 1000000u);
  EXPECT_EQ(frames[1].bytes, "OK");
}

TEST(Framer, CharacterTimesFollowTheLineSpeed) {
  // 3.5 characters of 11 bits at 9600 baud: 4.0104 ms, rounded up to the nanosecond.
  EXPECT_EQ(CharacterTimes(3.5, 9600, 11), Duration{4010417});
  EXPECT_EQ(CharacterTimes(1, 115200, 10), Duration{86806});
}

TEST(Framer, RefusesFramingsThatCannotWork) {
  EXPECT_TRUE(CheckFraming(Ends({})));
  EXPECT_TRUE(CheckFraming(Ends({""})));
  EXPECT_TRUE(CheckFraming(Gap(Duration{})));
  EXPECT_TRUE(CheckFraming(Framing{FixedLength{10}, 4, {}}));
  EXPECT_TRUE(CheckFraming(Framing{LengthField{0, 3, false, true, 0}, 4, {}}));
  // An offset near the top of size_t must not wrap round past the check.
  EXPECT_TRUE(CheckFraming(Framing{LengthField{SIZE_MAX - 1, 2, false, true, 0}, 4096, {}}));
  EXPECT_TRUE(CheckFraming(Framing{LengthField{0, 1, false, true, INT64_MAX}, 4096, {}}));
  EXPECT_FALSE(CheckFraming(Framing{LengthField{0, 1, false, true, -2}, 4096, {}}));
}

}  // namespace
}  // namespace brannoc::answer
