/*
 * Checks StrToInt on texts it must convert and texts it must refuse, including the exact message
 * of a refusal. One table serves both, since an empty expected value marks a refusal, and a
 * separate test covers bytes and quotes that the message must carry unchanged.
 */
#include "platform/sysutils.h"

#include <gtest/gtest.h>

#include <optional>

namespace brannoc {
namespace {

struct IntCase {
  const char* text;
  std::optional<std::int32_t> value;  // nullopt: the text is refused
};

// GoogleTest finds this by its name and argument type, and a failing row then shows its quoted
// text instead of raw bytes.
void PrintTo(const IntCase& c, std::ostream* os) {
  *os << "'" << c.text << "'";
}

class StrToIntTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(StrToIntTest, ConvertsOrRefusesQuotingTheWholeText) {
  const IntCase& c = GetParam();
  if (c.value) {
    EXPECT_EQ(StrToInt(c.text), *c.value);
    return;
  }
  try {
    StrToInt(c.text);
    // Reached only if nothing was thrown. FAIL returns from the test and does not throw, so the
    // handler below cannot swallow it.
    FAIL() << "accepted";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), std::string("'") + c.text + "' is not a valid integer value");
  }
}

// The limit for hexadecimal is 32 significant bits, not a digit count: "$000000000001" is 1, while
// "$100000000" needs 33 bits and is refused. Spaces may lead but not follow, a tab is refused even
// in front, and a sign cannot precede a hexadecimal prefix.
INSTANTIATE_TEST_SUITE_P(
    Table, StrToIntTest,
    ::testing::Values(
        // decimal, with sign and leading spaces
        IntCase{"9600", 9600}, IntCase{"  9600", 9600}, IntCase{"+300", 300}, IntCase{"-300", -300},
        IntCase{"007", 7}, IntCase{"0", 0}, IntCase{"-0", 0}, IntCase{"2147483647", 2147483647},
        IntCase{"-2147483648", INT32_MIN}, IntCase{"2147483648", std::nullopt},
        IntCase{"-2147483649", std::nullopt}, IntCase{"99999999999999999999", std::nullopt},
        // hexadecimal prefixes; top bit set gives a negative number
        IntCase{"$2580", 9600}, IntCase{"x2580", 9600}, IntCase{"X2580", 9600},
        IntCase{"0x2580", 9600}, IntCase{"0X2580", 9600}, IntCase{" $ff", 255},
        IntCase{"$aBcD", 0xABCD}, IntCase{"$FFFFFFFF", -1}, IntCase{"$80000000", INT32_MIN},
        IntCase{"$000000000001", 1}, IntCase{"$100000000", std::nullopt},
        IntCase{"-$10", std::nullopt}, IntCase{"+0x10", std::nullopt}, IntCase{"$", std::nullopt},
        IntCase{"0x", std::nullopt}, IntCase{"$12G", std::nullopt},
        // anything else
        IntCase{"", std::nullopt}, IntCase{"   ", std::nullopt}, IntCase{"+", std::nullopt},
        IntCase{"-", std::nullopt}, IntCase{"9600 ", std::nullopt}, IntCase{"\t9600", std::nullopt},
        IntCase{"96 00", std::nullopt}, IntCase{"9600x", std::nullopt}, IntCase{"N", std::nullopt},
        IntCase{"1e3", std::nullopt}, IntCase{"+-1", std::nullopt}, IntCase{"12.0", std::nullopt}));

TEST(StrToIntTest, MessageKeepsTheTextAsGiven) {
  // Bytes beyond ASCII and quotes inside the text are quoted unchanged.
  try {
    StrToInt("'\xC3\xA9'");
    FAIL() << "accepted";
  } catch (const Exception& e) {
    // Of each doubled quote one belongs to the message and one to the text.
    EXPECT_STREQ(e.what(), "''\xC3\xA9'' is not a valid integer value");
  }
}

}  // namespace
}  // namespace brannoc
