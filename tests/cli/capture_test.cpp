// Reading a capture back: the messages, their offsets and the line's settings, and every fault
// refused with its line.
#include "cli/replay/capture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "transmit/messages.h"

namespace brannoc::cli {
namespace {

using namespace std::chrono_literals;

// Every message of `text`, or the fault that ended the reading.
struct ReadAll {
  // Reads until Next() gives something other than a message. A fault is kept in `error`; the
  // remaining outcome is the end of the capture, which leaves `error` empty. Messages read before
  // a fault stay in `messages`.
  explicit ReadAll(const std::string& text) : in(text), reader(in) {
    for (;;) {
      auto next = reader.Next();
      if (auto* message = std::get_if<CapturedMessage>(&next)) {
        messages.push_back(std::move(*message));
        continue;
      }
      if (auto* fault = std::get_if<CaptureError>(&next)) error = *fault;
      break;
    }
  }
  // Must stay above `reader`, which is built on this stream.
  std::istringstream in;
  CaptureReader reader;
  std::vector<CapturedMessage> messages;
  std::optional<CaptureError> error;
};

// The keys the monitor writes beside `gap_ms` and `hex` may be there, as in the first message, or
// missing, as in the others. The blank line and the `\r\n` ending must both be accepted.
TEST(CaptureTest, ReadsTheBytesTheirOffsetsAndTheLinesSettingsAsTheMonitorWritesThem) {
  const ReadAll read(
      R"({"device": "/dev/ttyUSB1", "baud": 19200, "frame": "7E1"})"
      "\n"
      R"({"time": "2026-12-16T10:00:00.000Z", "gap_ms": null, "length": 3, "hex": "0a2B30", "text": "<LF>+0", "name": null, "match": "unknown", "diffs": [], "cut": false})"
      "\n\n"
      R"({"gap_ms": 250.013, "hex": "00ff"})"
      "\r\n"
      R"({"gap_ms": 0, "hex": "41"})"
      "\n");
  ASSERT_FALSE(read.error) << read.error->message;
  ASSERT_EQ(read.messages.size(), 3u);
  EXPECT_EQ(read.messages[0].bytes, "\n+0");
  // The length is given because the first byte is zero, which would otherwise end the string at
  // once.
  EXPECT_EQ(read.messages[1].bytes, std::string("\x00\xff", 2));
  EXPECT_EQ(read.messages[2].bytes, "A");
  EXPECT_EQ(read.messages[0].offset, 0ns);
  // Offsets count from the first message, whose null gap gives 0. The second adds 250.013 ms,
  // which is 250,013,000 ns, so fractions of a millisecond are kept. The third has a gap of 0 and
  // shares that offset.
  EXPECT_EQ(read.messages[1].offset, 250'013'000ns);
  EXPECT_EQ(read.messages[2].offset, 250'013'000ns);
  EXPECT_EQ(read.messages[1].fileLine, 4u);
  EXPECT_EQ(read.reader.Settings().baud, 19200);
  EXPECT_EQ(read.reader.Settings().frame,
            (Frame{.dataBits = 7, .parity = serial::EVENPARITY, .stopBits = 1}));
}

struct OlderCapture {
  const char* what;
  const char* text;
};

// An opening object without `hex` is taken as the line's object even when it has no settings. The
// first case also ends without a newline, and its last line must still be read.
TEST(CaptureTest, ReadsOlderCapturesWithoutTheLinesSettings) {
  const OlderCapture cases[] = {
      {"the line's object without settings",
       "{\"virtual_line\": \"/run/user/1000/brannoc/line1\"}\n{\"gap_ms\": null, \"hex\": \"41\"}"},
      {"no line's object", "{\"gap_ms\": null, \"hex\": \"41\"}\n"},
  };
  for (const OlderCapture& c : cases) {
    SCOPED_TRACE(c.what);
    const ReadAll read(c.text);
    ASSERT_FALSE(read.error) << read.error->message;
    ASSERT_EQ(read.messages.size(), 1u);
    EXPECT_EQ(read.messages[0].bytes, "A");
    // Missing settings stay empty rather than becoming a default, so a caller can tell that the
    // capture did not say.
    EXPECT_EQ(read.reader.Settings().baud, std::nullopt);
    EXPECT_EQ(read.reader.Settings().frame, std::nullopt);
  }
}

struct LoopGapCase {
  const char* what;
  const char* text;
  std::chrono::nanoseconds loopGap;
  std::chrono::nanoseconds lastOffset;
};

// In the first case the opening gap of 7.5 ms becomes the loop gap but is not added to the
// offsets, so the last offset is 20 ms, not 27.5. In the second the opening gap is null, so the
// next one, 20 ms, is taken, and the offsets add up to 20 + 30 = 50 ms. A single message without a
// gap falls back to the default.
TEST(CaptureTest, TheLoopGapIsTheFirstMessagesOwnGapElseTheSecondsElseOneSecond) {
  const LoopGapCase cases[] = {
      {"cut from a longer capture",
       "{\"gap_ms\": 7.5, \"hex\": \"41\"}\n{\"gap_ms\": 20, \"hex\": \"42\"}\n", 7500us, 20ms},
      {"as the monitor starts one",
       "{\"gap_ms\": null, \"hex\": \"41\"}\n{\"gap_ms\": 20, \"hex\": \"42\"}\n"
       "{\"gap_ms\": 30, \"hex\": \"43\"}\n",
       20ms, 50ms},
      {"one message", "{\"hex\": \"41\"}\n", kDefaultLoopGap, 0ms},
  };
  for (const LoopGapCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::istringstream in(c.text);
    const auto checked = CheckCapture(in);
    // The message is fetched only when the assertion fails, and then the variant holds the error.
    ASSERT_TRUE(std::holds_alternative<CaptureFacts>(checked))
        << std::get<CaptureError>(checked).message;
    EXPECT_EQ(std::get<CaptureFacts>(checked).loopGap, c.loopGap);
    EXPECT_EQ(std::get<CaptureFacts>(checked).lastOffset, c.lastOffset);
  }
}

struct BadCapture {
  const char* what;
  std::string text;
  std::uint64_t line;  // 0: the whole capture
  const char* words;   // part of the message
};

const std::string kFirst = "{\"gap_ms\": null, \"hex\": \"41\"}\n";

const BadCapture kBadCaptures[] = {
    {"not JSON", kFirst + "{\"gap_ms\": 5, \"hex\": \"41\"\n", 2, "no JSON object"},
    {"an array", kFirst + "[1, 2]\n", 2, "no JSON object"},
    {"hex not hex digits", kFirst + "{\"gap_ms\": 5, \"hex\": \"4g\"}\n", 2, "\"4g\""},
    {"hex of odd length", kFirst + "{\"gap_ms\": 5, \"hex\": \"414\"}\n", 2, "odd"},
    {"hex empty", kFirst + "{\"gap_ms\": 5, \"hex\": \"\"}\n", 2, "at least one byte"},
    {"hex not a text", kFirst + "{\"gap_ms\": 5, \"hex\": 41}\n", 2, "hex must be"},
    {"no hex", kFirst + "{\"gap_ms\": 5}\n", 2, "no hex"},
    {"negative gap", kFirst + "\n{\"gap_ms\": -0.5, \"hex\": \"41\"}\n", 3, "negative"},
    {"missing gap", kFirst + "{\"hex\": \"41\"}\n", 2, "no gap_ms"},
    {"null gap after the first", kFirst + "{\"gap_ms\": null, \"hex\": \"41\"}\n", 2,
     "only the first"},
    {"gap a text", kFirst + "{\"gap_ms\": \"5\", \"hex\": \"41\"}\n", 2, "number"},
    {"gap beyond a hundred years", kFirst + "{\"gap_ms\": 1e300, \"hex\": \"41\"}\n", 2,
     "hundred years"},
    {"offsets adding up past a hundred years",
     kFirst + "{\"gap_ms\": 3e12, \"hex\": \"41\"}\n{\"gap_ms\": 3e12, \"hex\": \"41\"}\n", 3,
     "hundred years"},
    {"message over the limit",
     kFirst + "{\"gap_ms\": 5, \"hex\": \"" + std::string(2 * (MaxLineMessage + 1), 'a') + "\"}\n",
     2, "65537 bytes: the limit is 65536"},
    {"line beyond the longest", kFirst + std::string(kMaxCaptureLine + 1, ' ') + "\n", 2,
     "longer than"},
    {"baud not a number", "{\"device\": \"/dev/ttyUSB0\", \"baud\": \"fast\"}\n" + kFirst, 1,
     "baud"},
    {"frame not a text", "{\"device\": \"/dev/ttyUSB0\", \"frame\": 8}\n" + kFirst, 1, "frame"},
    // Refused with the reason rather than sent at another frame.
    {"frame of no grammar", "{\"device\": \"/dev/ttyUSB0\", \"frame\": \"XYZ\"}\n" + kFirst, 1,
     "frame: \"XYZ\" is no frame: the data bits are 5 to 8"},
    {"frame of three stop bits", "{\"device\": \"/dev/ttyUSB0\", \"frame\": \"8N3\"}\n" + kFirst, 1,
     "the stop bits are 1 or 2"},
    {"baud of 0", "{\"device\": \"/dev/ttyUSB0\", \"baud\": 0}\n" + kFirst, 1,
     "baud: 0 is no baud rate"},
    {"a second line's object", kFirst + "{\"device\": \"/dev/ttyUSB0\"}\n", 2, "no hex"},
    {"nothing", "", 0, "no message"},
    {"blank lines only", "\n \r\n\n", 0, "no message"},
    {"the line's object only", "{\"device\": \"/dev/ttyUSB0\", \"baud\": 9600}\n", 0, "no message"},
};

class BadCaptureTest : public testing::TestWithParam<BadCapture> {};

// The words are looked for as a part of the message, so a row pins the reason for the refusal and
// not the full sentence.
TEST_P(BadCaptureTest, IsRefusedAtItsLine) {
  const BadCapture& c = GetParam();
  std::istringstream in(c.text);
  const auto checked = CheckCapture(in);
  ASSERT_TRUE(std::holds_alternative<CaptureError>(checked));
  const CaptureError& error = std::get<CaptureError>(checked);
  EXPECT_EQ(error.line, c.line) << error.message;
  EXPECT_NE(error.message.find(c.words), std::string::npos) << error.message;
}

// GoogleTest needs names that are unique and made of letters, digits and underscores, so `hex not
// hex digits` becomes `hex_not_hex_digits`. Two rows whose `what` differs only in spaces or
// punctuation would clash.
INSTANTIATE_TEST_SUITE_P(Kinds, BadCaptureTest, testing::ValuesIn(kBadCaptures),
                         [](const auto& info) {
                           std::string name = info.param.what;
                           // The cast below is needed because `std::isalnum` is undefined for
                           // negative values, which a plain char can have.
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST(CaptureTest, ErrorTextNamesTheFileAndLine) {
  EXPECT_EQ(DescribeCaptureError("scale.jsonl", {12, "gap_ms is negative"}),
            "scale.jsonl:12: gap_ms is negative.");
  EXPECT_EQ(DescribeCaptureError("scale.jsonl", {0, "the capture holds no message"}),
            "scale.jsonl: the capture holds no message.");
}

}  // namespace
}  // namespace brannoc::cli
