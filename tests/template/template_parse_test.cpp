/*
 * Checks how template text becomes a message template, which texts are refused and where the
 * refusal points, and what sizes the result promises. Good texts go through MustParse, and the
 * template is then filled or asked for its sizes. Bad ones go to ParseTemplate itself, whose
 * variant holds either a template or an error with line, column and message. The error and size
 * checks are table-driven: a row added to kErrorCases or kSizeCases becomes a test of its own
 * through the fixture that reads the table.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "tests/support/template_support.h"
#include "transmit/template/message_template.h"

namespace brannoc::tpl {
namespace {

using test::FillAt;
using test::MustParse;

// The 15 bytes are a, CR, LF, TAB, backslash, A, 0xFF, NUL, {, x, }, 0xC3, 0xA9, a space and z.
// The raw CR LF in the middle and the LF at the end add nothing; only the escaped \r and \n do.
TEST(TemplateLiterals, EscapesBracesAndRawBytesGiveTheirBytesAndLineBreaksNothing) {
  const auto t = MustParse("a\\r\\n\\t\\\\\\x41\\xfF\\0{{x}}\r\n\xC3\xA9 z\n");
  // The length has to be given, because a string built from the bare literal would end at the NUL
  // in its middle.
  EXPECT_EQ(FillAt(t, 1), std::string("a\r\n\t\\A\xFF\0{x}\xC3\xA9 z", 15));
  EXPECT_EQ(t.FixedSize(), 15u);
}

struct ErrorCase {
  const char* text;
  std::size_t line;
  std::size_t column;
  const char* says;  // a part of the message
};

// Each refusal points at the offending text: columns count bytes from 1 on its line.
const ErrorCase kErrorCases[] = {
    {"abc}", 1, 4, "a single '}'"},
    {"ab\n\n  {counter", 3, 3, "not closed"},
    // Lines end at CR alone and at CR LF as they do at LF.
    {"ab\r\r  {counter", 3, 3, "not closed"},
    {"ab\r\n\r\n  {counter", 3, 3, "not closed"},
    {"{counter\n}", 1, 1, "not closed"},
    {"x{cnt}", 1, 3, "unknown field {cnt}"},
    {"{}", 1, 2, "empty field"},
    {"ok\\q", 1, 3, "unknown escape \\q"},
    {"\\x4g", 1, 1, "two hex digits"},
    {"abc\\", 1, 4, "at the end"},
    {"x{counter:start=a}", 1, 17, "start must be a whole number"},
    {"{counter:bogus}", 1, 10, "unknown option 'bogus'"},
    {"{counter:04,step}", 1, 13, "'step' has no value"},
    {"{counter:04,08}", 1, 13, "given twice"},
    {"{counter:0..9}", 1, 10, "unknown option"},
    {"{counter:wrap=0}", 1, 15, "wrap must be at least 1"},
    {"{counter:99999999999999999999}", 1, 10, "width above 1023"},
    {"{random:0..1 +1024}", 1, 14, "width above 1023"},
    {"{ramp:step=2}", 1, 1, "needs a range"},
    {"{ramp:0..10 step 0}", 1, 18, "step must be above 0"},
    {"{ramp:0..1x}", 1, 10, "'1x' is not a number"},
    {"{ramp:0..0.0000000001}", 1, 7, "at most 9 decimal places"},
    {"{random:5..1}", 1, 9, "A not above B"},
    {"{random:0..1 seed=-1}", 1, 19, "seed must be a whole number"},
    {"{time:%H:%Q}", 1, 10, "unknown time conversion %Q"},
    {"{utcdate:%3}", 1, 10, "followed by N"},
    {"{time:}", 1, 7, "empty time format"},
    {"{begin:x}", 1, 8, "takes no options"},
    {"x{begin}x", 1, 2, "never closed"},
    {"{begin}{begin}", 1, 8, "inside an open range"},
    {"x{end}", 1, 2, "without a {begin}"},
    {"{begin}x{end}\n{begin}{crc16-arc}{end}", 2, 8, "inside an open range"},
    {"abc{crc32}", 1, 4, "needs a {begin}...{end} range"},
    {"{begin}a{end}{xor8:lower,raw}", 1, 14, "exclude each other"},
    {"{begin}a{end}{xor8:hex}", 1, 20, "takes lower, raw and le"},
    // Two counters of at least 500 and 524 digits: the second one reaches byte 1024.
    {"{counter:0500}\n{counter:0524}", 2, 1, "at least 1024 bytes"},
};

// Inside this unnamed namespace the fixture hides the library's error type of the same name, so
// the tests write tpl::TemplateError when they mean the error.
class TemplateError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(TemplateError, IsRefusedAtItsLineAndColumn) {
  const ErrorCase& c = GetParam();
  const auto parsed = ParseTemplate(c.text);
  // Stops the test if the text was accepted, since std::get below would throw on the other
  // alternative.
  ASSERT_TRUE(std::holds_alternative<tpl::TemplateError>(parsed)) << c.text;
  const auto& error = std::get<tpl::TemplateError>(parsed);
  EXPECT_EQ(error.line, c.line) << c.text << " -> " << error.message;
  EXPECT_EQ(error.column, c.column) << c.text << " -> " << error.message;
  // Only a part of the message is compared, so the wording around that part can change without
  // breaking the table.
  EXPECT_NE(error.message.find(c.says), std::string::npos) << c.text << " -> " << error.message;
}

INSTANTIATE_TEST_SUITE_P(Texts, TemplateError, ::testing::ValuesIn(kErrorCases));

TEST(TemplateErrors, FormatWithPositionAndWithoutOne) {
  EXPECT_EQ(FormatError({2, 7, "bad"}), "2:7: bad");
  EXPECT_EQ(FormatError({0, 0, "cannot open"}), "cannot open");
}

TEST(TemplateFile, MissingFileIsRefusedWithoutAPosition) {
  const auto loaded = LoadTemplateFile(BRANNOC_EXAMPLES_DIR "/no-such-template.tpl");
  ASSERT_TRUE(std::holds_alternative<tpl::TemplateError>(loaded));
  const auto& error = std::get<tpl::TemplateError>(loaded);
  EXPECT_EQ(error.line, 0u);
  EXPECT_NE(error.message.find("no-such-template.tpl"), std::string::npos);
}

// An empty fixed means that the size can vary; min is the shortest size in both cases.
struct SizeCase {
  const char* text;
  std::optional<std::size_t> fixed;
  std::size_t min;
};

// Known sizes: every field of a fixed width gives a fixed size; any field that can grow makes it
// unknown, and the shortest size is what the load-time limit is checked against.
const SizeCase kSizeCases[] = {
    {"{begin}ab{end}{crc16-arc}{crc32:raw}{xor8}", 2 + 4 + 4 + 2, 12},
    {"{counter:04,wrap=10000}", 4, 4},
    {"{counter:04,wrap=10001}", std::nullopt, 4},
    {"{counter:+3}", std::nullopt, 3},
    {"{ramp:-1.5..2.0 step 0.5}", std::nullopt, 3},
    {"{ramp:-1.5..2.0 step 0.5 04}", 4, 4},
    {"{random:10..99}", 2, 2},
    {"{time:%F %T.%3N %z %b %a %p %j %e}", 47, 47},
    {"{utctime:%s}", std::nullopt, 1},
};

class TemplateSize : public ::testing::TestWithParam<SizeCase> {};

// With wrap=10000 the count stays at 9999 or below and fits its four digits, so the size is 4.
// With wrap=10001 it can reach 10000, a fifth digit, and only the minimum of 4 is left. In the
// same way the ramp from -1.5 to 2.0 prints three or four characters until the width 04 pads it to
// four.
TEST_P(TemplateSize, IsFixedOnlyWhenNoFieldCanVary) {
  const auto t = MustParse(GetParam().text);
  EXPECT_EQ(t.FixedSize(), GetParam().fixed) << GetParam().text;
  EXPECT_EQ(t.MinSize(), GetParam().min) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Templates, TemplateSize, ::testing::ValuesIn(kSizeCases));

// 1023 bytes is the last size accepted: 500 + 523 digits pass here, while 500 + 524 in kErrorCases
// are refused.
TEST(TemplateSize, LongestPossibleFixedMessageIsAccepted) {
  // A width of 20 holds every 64-bit count: fixed even without wrap.
  EXPECT_EQ(MustParse("{counter:0500}{counter:0523}").FixedSize(), 1023u);
  // Literal bytes and field widths count together: 1019 + 4 = 1023.
  EXPECT_EQ(MustParse(std::string(1019, 'x') + "{counter:04,wrap=10000}").FixedSize(), 1023u);
}

}  // namespace
}  // namespace brannoc::tpl
