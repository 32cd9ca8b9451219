// The value fields {capture:NAME} and {state:NAME}: what a fill is given, printed as it is.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "tests/support/template_support.h"
#include "transmit/template/message_template.h"

namespace brannoc::tpl {
namespace {

using test::MustParse;

// The checksum covers only the bytes between {begin} and {end}, after the values are put in, so
// "$" and "*" stay out of it. XOR over "V,12.5,CV" is 0x5B; without values it is "V,,", where the
// two commas cancel out and leave V itself, 0x56.
TEST(ValueField, PrintsTheGivenValuesInsideChecksumRanges) {
  const MessageTemplate reply = MustParse("${begin}V,{capture:v},{state:mode}{end}*{xor8}\\r\\n");
  const ValueTable captures{{"v", "12.5"}};
  const ValueTable state{{"mode", "CV"}};
  const Filled filled = reply.Fill({1, {}, {}}, {}, {&captures, &state});
  EXPECT_EQ(filled.bytes, "$V,12.5,CV*5B\r\n");
  EXPECT_EQ(reply.Match(filled.bytes).status, MatchStatus::Good);
  // Absent tables or names print nothing.
  EXPECT_EQ(reply.Fill({1, {}, {}}).bytes, "$V,,*56\r\n");
  // A value can have any length, so the size is unknown.
  EXPECT_EQ(reply.FixedSize(), std::nullopt);
}

// The list keeps the order of the text and the source of each name; a digit alone is a name too.
TEST(ValueField, ListedAsWrittenAndRefusedWithoutAName) {
  const MessageTemplate reply = MustParse("{capture:1}{state:a}{capture:name_2}");
  EXPECT_EQ(reply.ValueFields(),
            (std::vector<ValueField>{{ValueField::Source::Capture, "1"},
                                     {ValueField::Source::State, "a"},
                                     {ValueField::Source::Capture, "name_2"}}));
  // A missing or empty name is refused, and so is one with a space or a hyphen in it.
  for (const char* text : {"{capture}", "{state:}", "{capture:a b}", "{state:v-1}"}) {
    const auto parsed = ParseTemplate(text);
    EXPECT_TRUE(std::holds_alternative<TemplateError>(parsed)) << text;
  }
}

// The \x escape takes exactly two hex digits, so the A after \x05 is a byte of its own. The
// expected C++ literal is split at that place because the compiler would read \x05A as one escape.
TEST(ValueField, LiteralGivesTheBytesOfATemplateWithoutFields) {
  EXPECT_EQ(MustParse("\\x05A{{\\r\\n").Literal(), std::optional<std::string>("\x05"
                                                                              "A{\r\n"));
  // An empty template still has a literal, the empty string, which differs from the nullopt of a
  // template with a field.
  EXPECT_EQ(MustParse("").Literal(), std::optional<std::string>(""));
  EXPECT_EQ(MustParse("A{counter}").Literal(), std::nullopt);
}

}  // namespace
}  // namespace brannoc::tpl
