/*
 * Checks the text a monitored message turns into: control bytes by name, a block of hex rows, a
 * JSON line and a status line of counts and periods. The fixture builds a report with a fixed
 * arrival time, and the tests pass it through the formatters and compare the result with literal
 * text or parse it back. Namings come from a MessageNamer over the two reference messages, or are
 * left empty for an unknown message. Many expected offsets and lengths rest on the exact bytes of
 * those references.
 */
#include "cli/monitor/display.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "reference_texts.h"
#include "transmit/clock_text.h"

namespace brannoc::monitor {
namespace {

using namespace std::chrono_literals;
using test::kDravel;
using test::kZobrin;

struct TextCase {
  std::string bytes;
  std::string text;
};

class RenderTextTest : public testing::TestWithParam<TextCase> {};

// Works on single bytes without decoding UTF-8, so the two bytes c3 a9 give two hex names and not
// one letter. The NUL case needs std::string(1, '\0'), because a plain literal would end at the
// NUL and give an empty string.
TEST_P(RenderTextTest, NamesControlBytesAndShowsHighBytesInHex) {
  EXPECT_EQ(RenderText(GetParam().bytes), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Bytes, RenderTextTest,
                         testing::Values(TextCase{"\n", "<LF>"}, TextCase{"\r", "<CR>"},
                                         TextCase{"\x01", "<SOH>"}, TextCase{"\x03", "<ETX>"},
                                         TextCase{std::string(1, '\0'), "<NUL>"},
                                         TextCase{"\t", "<HT>"}, TextCase{"\x1b", "<ESC>"},
                                         TextCase{"\x1f", "<US>"}, TextCase{"\x7f", "<0x7F>"},
                                         TextCase{"\xc3\xa9", "<0xC3><0xA9>"},
                                         TextCase{"\xff", "<0xFF>"}, TextCase{" !~az09", " !~az09"},
                                         TextCase{"\x02OK\x03\r\n", "<STX>OK<ETX><CR><LF>"}));

// Display times are local: the tests pin the zone so that they read the same everywhere.
class DisplayTest : public testing::Test {
 protected:
  // A changed TZ need not take effect in later local time conversions until tzset has read it, so
  // the order of the two calls matters.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  // The default gap of 250040 us shows the difference in precision between the outputs: the block
  // prints +250.0 ms, the JSON keeps 250.04. Passing nullopt stands for a message with nothing
  // before it.
  static MessageReport Report(std::string bytes, Naming naming,
                              std::optional<std::chrono::nanoseconds> since = 250040us) {
    MessageReport report;
    report.message = {std::move(bytes), TimePoint(1h), TimePoint(1h), false};
    // The 900 us past .123 tell cutting from rounding: the expected times end in .123, where
    // rounding would give .124.
    report.arrival =
        std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 12h + 28min + 30s + 123ms + 900us;
    report.sincePrevious = since;
    report.naming = std::move(naming);
    return report;
  }

  // getline adds no extra element for the final newline, so the last "" in the result is the empty
  // line that closes a block.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(DisplayTest, BlockShowsHeaderAndRowsOfHexAndText) {
  const std::string block =
      FormatBlock(Report(kDravel, MessageNamer(test::References()).Name(kDravel)));
  const auto lines = Lines(block);
  // 116 bytes are 7 full rows of 16 and one of 4, hence 8 rows.
  ASSERT_EQ(lines.size(), 1u + 8u + 1u);  // header, 116 bytes in rows of 16, empty line
  EXPECT_EQ(lines[0], "12:28:30.123  +250.0 ms  116 bytes  Dravel, exact");
  EXPECT_EQ(lines[1],
            "  0000  0a 20 2b 30 36 32 31 20 2b 30 36 32 31 2a 2a 30  <LF> +0621 +0621**0");
  // The last row starts at 0x70 = 112 and holds 4 bytes. The 12 absent ones take 3 columns each,
  // 36 spaces, and 2 more separate hex from text. The text gap is at column 55: 8 for the offset
  // part plus 47 for sixteen hex pairs with single spaces between them.
  EXPECT_EQ(lines[8], "  0070  30 30 30 0d" + std::string(36 + 2, ' ') + "000<CR>");
  EXPECT_EQ(lines[9], "");
  // The text column starts at the same place on every row.
  for (std::size_t row = 1; row <= 8; ++row) EXPECT_EQ(lines[row].substr(55, 2), "  ");
}

TEST_F(DisplayTest, BlockOfTheFirstMessageAndOfACutOne) {
  MessageReport report = Report("\x01\x02", {}, std::nullopt);
  report.message.cut = true;
  // With 8 bytes to a row, 6 are absent here, so the padding is 6 * 3 = 18 spaces and the 2 of the
  // separator.
  EXPECT_EQ(FormatBlock(report, 8),
            "12:28:30.123  first  2 bytes  unknown (cut)\n"
            "  0000  01 02" +
                std::string(18 + 2, ' ') +
                "<SOH><STX>\n"
                "\n");
}

// Offsets count in the known message; the received offset is added only where it differs.
TEST_F(DisplayTest, BlockListsWhereANearMessageDiffers) {
  const MessageNamer namer(test::References());
  std::string changed = kZobrin;
  // Changed before the erase, so that 60 is still an offset in the reference. Erasing byte 7 then
  // moves the '9' to 59 and leaves 90 of the 91 bytes.
  changed[60] = '9';
  changed.erase(7, 1);
  std::string block = FormatBlock(Report(changed, namer.Name(changed)));
  EXPECT_NE(block.find("  90 bytes  Zobrin, differs in 2 bytes\n"), std::string::npos) << block;
  EXPECT_NE(block.find("\n  at 7: expected 31 \"1\", got nothing\n"
                       "  at 60 (received at 59): expected 2c \",\", got 39 \"9\"\n\n"),
            std::string::npos)
      << block;

  std::string lineEnd = kDravel;
  lineEnd.back() = '\n';
  block = FormatBlock(Report(lineEnd, namer.Name(lineEnd)));
  EXPECT_NE(block.find("\n  at 115: expected 0d \"<CR>\", got 0a \"<LF>\"\n"), std::string::npos)
      << block;
}

TEST_F(DisplayTest, ClockCutsToTheMillisecond) {
  const auto midnight = std::chrono::sys_days(std::chrono::year(2024) / 12 / 31);
  // One microsecond short of midnight: rounding up would show the next day, and here the next
  // year.
  EXPECT_EQ(ClockTime(midnight + 23h + 59min + 59s + 999999us), "23:59:59.999");
  EXPECT_EQ(UtcTimestamp(midnight + 23h + 59min + 59s + 999999us, SecondFraction::Milliseconds),
            "2024-12-31T23:59:59.999Z");
  EXPECT_EQ(UtcTimestamp(midnight + 24h + 7ms, SecondFraction::Milliseconds),
            "2025-01-01T00:00:00.007Z");
}

// Takes two digits at a time and ignores an odd last one. The text must be valid hex, as std::stoi
// throws when it finds no digit.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

TEST_F(DisplayTest, JsonOfAnUnknownMessageParsesBackToItsBytes) {
  // Holds each byte value once, including quotes, the backslash and the newline, which would break
  // the JSON or split the record if written as they are.
  std::string every(256, '\0');
  for (int i = 0; i < 256; ++i) every[i] = static_cast<char>(i);
  const std::string line = FormatJson(Report(every, {}, std::nullopt));
  EXPECT_EQ(line.find('\n'), std::string::npos);

  const auto record = nlohmann::json::parse(line);
  EXPECT_EQ(record.at("time"), "2024-05-01T12:28:30.123Z");
  EXPECT_TRUE(record.at("gap_ms").is_null());
  EXPECT_EQ(record.at("length"), 256);
  EXPECT_EQ(FromHex(record.at("hex").get<std::string>()), every);
  EXPECT_EQ(record.at("text"), RenderText(every));
  EXPECT_TRUE(record.at("name").is_null());
  EXPECT_EQ(record.at("match"), "unknown");
  EXPECT_EQ(record.at("diffs"), nlohmann::json::array());
  EXPECT_EQ(record.at("cut"), false);
}

TEST_F(DisplayTest, JsonOfANamedMessageCarriesNameMatchAndDiffs) {
  const MessageNamer namer(test::References());
  auto record = nlohmann::json::parse(FormatJson(Report(kDravel, namer.Name(kDravel))));
  EXPECT_EQ(record.at("name"), "Dravel");
  EXPECT_EQ(record.at("match"), "exact");
  // Compared as doubles within a few units in the last place, since 250.04 has no exact binary
  // form.
  EXPECT_DOUBLE_EQ(record.at("gap_ms").get<double>(), 250.04);
  EXPECT_EQ(record.at("text").get<std::string>().substr(0, 10), "<LF> +0621");

  std::string changed = kDravel;
  // The last byte is changed at 115 first; the insertion at 1 then pushes it to 116. The added
  // byte has an empty expected side, and its expected offset is the place in the reference where
  // it was put in.
  changed.back() = '\n';
  changed.insert(1, "\x03");
  record = nlohmann::json::parse(FormatJson(Report(changed, namer.Name(changed))));
  EXPECT_EQ(record.at("name"), "Dravel");
  EXPECT_EQ(record.at("match"), "near");
  EXPECT_EQ(record.at("diffs"), nlohmann::json::parse(R"([
    {"expected_offset": 1, "got_offset": 1, "expected_hex": "", "got_hex": "03",
     "expected_text": "", "got_text": "<ETX>"},
    {"expected_offset": 115, "got_offset": 116, "expected_hex": "0d", "got_hex": "0a",
     "expected_text": "<CR>", "got_text": "<LF>"}])"));
}

TEST(Status, ShowsCountsAndPeriodSpread) {
  MessageStats stats;
  EXPECT_EQ(FormatStatus(stats), "messages 0  bytes 0  period -");
  // The starts are 250, 250 and 260 ms apart, so the median is 250. Interpolating over the three
  // sorted periods puts p95 at position 0.95 * 2 = 1.9, which is 250 + 0.9 * 10 = 259.0. The bytes
  // are 4 * 116 = 464.
  for (const auto start : {0ms, 250ms, 500ms, 760ms})
    stats.Add({kDravel, TimePoint(start), TimePoint(start), false});
  EXPECT_EQ(FormatStatus(stats),
            "messages 4  bytes 464  period median 250.0 ms  p5..p95 250.0..259.0 ms");
}

}  // namespace
}  // namespace brannoc::monitor
