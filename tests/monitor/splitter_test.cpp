#include "cli/monitor/splitter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace brannoc::monitor {
namespace {

using namespace std::chrono_literals;

const TimePoint kStart{std::chrono::hours(1)};

TimePoint At(std::chrono::microseconds offset) {
  return kStart + offset;
}

// Bytes that arrive together, at a time after kStart.
struct Chunk {
  std::chrono::microseconds at;
  std::string bytes;
};

struct SplitCase {
  const char* name;
  std::vector<Chunk> chunks;
  // The messages ended by the chunks, then the one Finish gives (if any).
  std::vector<std::string> messages;
};

class SplitCaseTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitCaseTest, EndsMessagesAtQuietGapsOfTheGapOrLonger) {
  MessageSplitter splitter({.gap = 5ms, .maxLength = 1000});
  std::vector<std::string> messages;
  for (const Chunk& chunk : GetParam().chunks)
    for (const Message& message : splitter.Feed(chunk.bytes, At(chunk.at)))
      messages.push_back(message.bytes);
  if (auto last = splitter.Finish()) messages.push_back(last->bytes);
  EXPECT_EQ(messages, GetParam().messages);
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, SplitCaseTest,
    testing::Values(
        SplitCase{"BurstOfReadsIsOneMessage",
                  {{0us, "\n +0621"}, {40us, " +0621"}, {4999us, "**0000\r"}},
                  {"\n +0621 +0621**0000\r"}},
        SplitCase{"QuietForExactlyTheGapEnds", {{0us, "one"}, {5000us, "two"}}, {"one", "two"}},
        // A 10 ms timer on a pseudo-terminal: each message arrives whole, 10 ms after the last.
        SplitCase{"BackToBackMessagesOfAFastTimer",
                  {{0us, "\r\nA"}, {10000us, "\r\nB"}, {20000us, "\r\nC"}},
                  {"\r\nA", "\r\nB", "\r\nC"}},
        // Each gap is shorter than the gap, though the whole message takes far longer.
        SplitCase{"SlowLineWithShortPausesIsOneMessage",
                  {{0us, "a"}, {4000us, "b"}, {8000us, "c"}, {12000us, "d"}},
                  {"abcd"}},
        SplitCase{
            "TimeGoingBackCountsAsNoQuiet", {{10000us, "late"}, {0us, "early"}}, {"lateearly"}},
        SplitCase{"EmptyReadEndsAMessageWhoseGapHasPassed",
                  {{0us, "x"}, {6000us, ""}, {6001us, "y"}},
                  {"x", "y"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MessageSplitter, WakeEndsThePendingMessageAtWakeAt) {
  MessageSplitter splitter({.gap = 5ms, .maxLength = 1000});
  EXPECT_EQ(splitter.WakeAt(), std::nullopt);
  EXPECT_TRUE(splitter.Feed("ab", At(0us)).empty());
  EXPECT_TRUE(splitter.Feed("cd", At(1000us)).empty());
  // The deadline moves with the last byte.
  EXPECT_EQ(splitter.WakeAt(), At(6000us));
  EXPECT_EQ(splitter.Wake(At(5999us)), std::nullopt);

  const auto message = splitter.Wake(At(6000us));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->bytes, "abcd");
  EXPECT_EQ(message->first, At(0us));
  EXPECT_EQ(message->last, At(1000us));
  EXPECT_FALSE(message->cut);
  EXPECT_EQ(splitter.WakeAt(), std::nullopt);
  EXPECT_EQ(splitter.Wake(At(60000us)), std::nullopt);
}

TEST(MessageSplitter, CutsAMessageThatReachesTheLengthLimit) {
  MessageSplitter splitter({.gap = 5ms, .maxLength = 4});
  const auto ended = splitter.Feed("0123456789", At(0us));
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].bytes, "0123");
  EXPECT_EQ(ended[1].bytes, "4567");
  EXPECT_TRUE(ended[0].cut && ended[1].cut);
  // The rest waits for more bytes or the gap.
  const auto rest = splitter.Feed("ab", At(1000us));
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].bytes, "89ab");
  EXPECT_EQ(rest[0].first, At(0us));
  EXPECT_EQ(rest[0].last, At(1000us));
  EXPECT_EQ(splitter.WakeAt(), std::nullopt);
}

// Random reads at random times: every byte comes out once and in order, a message never spans a
// quiet gap, and two messages are parted by one (or by the length limit).
TEST(MessageSplitter, BytesOfAllMessagesAreTheBytesFed) {
  std::mt19937 random(20240501);
  for (int round = 0; round < 200; ++round) {
    const std::chrono::microseconds gap(1 + random() % 8000);
    const std::size_t maxLength = 1 + random() % 300;
    MessageSplitter splitter({.gap = gap, .maxLength = maxLength});

    std::string fed;
    std::vector<TimePoint> byteTimes;  // when each byte of `fed` arrived
    std::vector<Message> messages;
    TimePoint now = kStart;
    for (int read = 0; read < 100; ++read) {
      now += std::chrono::microseconds(random() % (2 * gap.count() + 1));
      std::string bytes(random() % 40, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      fed += bytes;
      byteTimes.insert(byteTimes.end(), bytes.size(), now);
      for (Message& m : splitter.Feed(bytes, now)) messages.push_back(std::move(m));
      if (random() % 4 == 0) {
        now += std::chrono::microseconds(random() % (2 * gap.count() + 1));
        if (auto m = splitter.Wake(now)) messages.push_back(std::move(*m));
      }
    }
    if (auto m = splitter.Finish()) messages.push_back(std::move(*m));

    std::string joined;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const Message& m = messages[i];
      ASSERT_FALSE(m.bytes.empty());
      ASSERT_LE(m.bytes.size(), maxLength);
      ASSERT_EQ(m.first, byteTimes[offset]);
      ASSERT_EQ(m.last, byteTimes[offset + m.bytes.size() - 1]);
      for (std::size_t b = offset + 1; b < offset + m.bytes.size(); ++b)
        ASSERT_LT(byteTimes[b] - byteTimes[b - 1], gap) << "a message spans a quiet gap";
      if (i > 0 && !messages[i - 1].cut) {
        ASSERT_GE(m.first - messages[i - 1].last, gap);
      }
      ASSERT_EQ(m.cut, m.bytes.size() == maxLength);
      joined += m.bytes;
      offset += m.bytes.size();
    }
    ASSERT_EQ(joined, fed) << "round " << round;
  }
}

struct GapCase {
  const char* frameCode;
  int baud;
  std::chrono::microseconds gap;
};

// The line at `baud` with the frame a code names, through the grammar every command shares.
LineSettings LineAt(const char* code, int baud) {
  return {.portName = {}, .baudRate = baud, .frame = std::get<Frame>(brannoc::ParseFrame(code))};
}

class DefaultGapTest : public testing::TestWithParam<GapCase> {};

TEST_P(DefaultGapTest, IsThreeAndAHalfCharacterTimesButNoLessThanTheFloor) {
  EXPECT_EQ(DefaultQuietGap(LineAt(GetParam().frameCode, GetParam().baud)), GetParam().gap);
}

INSTANTIATE_TEST_SUITE_P(Frames, DefaultGapTest,
                         testing::Values(GapCase{"8N1", 115200, kGapFloor},  // 0.30 ms: the floor
                                         GapCase{"8N1", 9600, kGapFloor},    // 3.65 ms: the floor
                                         GapCase{"8N1", 1200, 29167us},      // 3.5 x 10 bits
                                         GapCase{"7E1", 1200,
                                                 29167us},  // 1 + 7 + 1 + 1 = 10 bits as well
                                         GapCase{"8E2", 300, 140000us},    // 12 bits
                                         GapCase{"7N1", 110, 286364us}));  // 9 bits, rounded up

TEST(DefaultGap, TakesTheFloorGiven) {
  EXPECT_EQ(DefaultQuietGap(LineAt("8N1", 115200), 20ms), 20ms);
  EXPECT_EQ(CharacterTime(LineAt("8N1", 9600)), 1042us);
}

// A character takes the bits serial::WireBits gives its frame.
TEST(CharacterTime, TakesTheWireBitsOfItsFrame) {
  const std::pair<const char*, int> frames[] = {{"7N1", 9}, {"8N1", 10}, {"7E1", 10}, {"8O1", 11}};
  for (const auto& [code, bits] : frames) {
    EXPECT_EQ(CharacterTime(LineAt(code, 1'000'000)), std::chrono::microseconds(bits)) << code;
  }
}

}  // namespace
}  // namespace brannoc::monitor
