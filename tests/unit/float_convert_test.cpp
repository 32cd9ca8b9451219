/*
 * Pins down how a number typed as text becomes an unsigned 32-bit interval, and which kind of
 * error a bad text raises. IntervalFromText is driven by tables whose rows come from Ok, Invalid
 * and OutOfRange, and one parameterized test checks them by their expected outcome. StrToFloat is
 * tested directly for what needs a double: rounding at the upper limit, extended precision and
 * independence from the global locale. The decimal separator is an argument in both, so a text is
 * judged by that alone.
 */
#include "platform/float_convert.h"

#include <gtest/gtest.h>

#include <limits>
#include <locale>
#include <ostream>

namespace brannoc {
namespace {

// kInvalidText stands for an EConvertError, kOutOfRange for an Exception of another kind; the test
// tells the two apart.
enum class Outcome { kInterval, kInvalidText, kOutOfRange };

// One text with its decimal separator and what must come of it.
struct IntervalCase {
  const char* text;
  const char* separator;
  Outcome outcome;
  std::uint32_t interval;  // when the outcome is kInterval
};

// GoogleTest finds this by argument-dependent lookup and names the failing row with it instead of
// dumping its bytes, so it has to stay in the namespace of IntervalCase.
void PrintTo(const IntervalCase& c, std::ostream* os) {
  *os << "'" << c.text << "' with '" << c.separator << "'";
}

// The separator comes last so that most rows can leave it at the point.
constexpr IntervalCase Ok(const char* text, std::uint32_t interval, const char* separator = ".") {
  return {text, separator, Outcome::kInterval, interval};
}
// The interval of 0 is a filler here and in OutOfRange; the test reads it only for kInterval.
constexpr IntervalCase Invalid(const char* text, const char* separator = ".") {
  return {text, separator, Outcome::kInvalidText, 0};
}
constexpr IntervalCase OutOfRange(const char* text) {
  return {text, ".", Outcome::kOutOfRange, 0};
}

class IntervalFromTextTest : public ::testing::TestWithParam<IntervalCase> {};

// FAIL records the failure and returns from the test, so a text that is wrongly accepted does not
// run on into the handlers as a pass.
TEST_P(IntervalFromTextTest, ConvertsOrFails) {
  const IntervalCase& c = GetParam();
  switch (c.outcome) {
    case Outcome::kInterval:
      EXPECT_EQ(IntervalFromText(c.text, c.separator), c.interval);
      break;
    case Outcome::kInvalidText:
      try {
        IntervalFromText(c.text, c.separator);
        FAIL() << "accepted";
      } catch (const EConvertError& e) {
        // The message quotes the text as it was given, blanks included: for two blanks it begins
        // with '  ' in quotes.
        EXPECT_EQ(e.Message(), "'" + std::string(c.text) + "' is not a valid floating point value");
      }
      break;
    case Outcome::kOutOfRange:
      // The EConvertError handler has to stand before the one for Exception: a number that is well
      // formed but too large must not be reported as invalid text, and only another Exception
      // passes.
      try {
        IntervalFromText(c.text, c.separator);
        FAIL() << "accepted";
      } catch (const EConvertError&) {
        FAIL() << "reported as an invalid text";
      } catch (const Exception&) {
      }
      break;
  }
}

// Blanks around the number are dropped and the fraction is cut off towards zero: 250.9 gives 250
// and -0.9 gives 0. A separator without digits counts as 0.
INSTANTIATE_TEST_SUITE_P(PlainNumbers, IntervalFromTextTest,
                         ::testing::Values(Ok("250", 250), Ok("250.9", 250), Ok(" 250 ", 250),
                                           Ok("  +7  ", 7), Ok("0", 0), Ok("0.5", 0), Ok("-0.9", 0),
                                           Ok(".", 0), Ok("-.", 0), Ok(".75e3", 750),
                                           Ok("1500.", 1500), Ok("00042", 42)));

// An exponent without digits counts as 0, so "5e" is 5. Leading zeros in it do no harm, and
// 1e-0500 is too small for a double and becomes 0.
INSTANTIATE_TEST_SUITE_P(Exponents, IntervalFromTextTest,
                         ::testing::Values(Ok("5e", 5), Ok("5E+", 5), Ok("2.5E+2", 250),
                                           Ok("25000e-2", 250), Ok("1e000000003", 1000),
                                           Ok("1e-0500", 0), Ok("1e9", 1000000000)));

// Negative values wrap and values from 2^32 up lose their high bits.
INSTANTIATE_TEST_SUITE_P(Wrapping, IntervalFromTextTest,
                         ::testing::Values(Ok("-1", 4294967295u), Ok("4294967295", 4294967295u),
                                           Ok("4294967296", 0), Ok("4294968296", 1000),
                                           Ok("-4294967296", 0),
                                           // the largest double below 2^63
                                           Ok("9223372036854774784", 4294966272u),
                                           Ok("-9223372036854775808", 0)));

// With a comma as separator the point is no longer accepted, not even to group thousands.
INSTANTIATE_TEST_SUITE_P(CommaSeparator, IntervalFromTextTest,
                         ::testing::Values(Ok("1,5", 1, ","), Ok("2,5e3", 2500, ","),
                                           Ok(",", 0, ","), Invalid("1.5", ","),
                                           Invalid("1.000,5", ",")));

// Only blanks are trimmed, so a tab at either end makes the text invalid. The exponents 5000 and
// 9999 are refused here as text, whereas 4000 in the OutOfRange table is read as a number that
// does not fit.
INSTANTIATE_TEST_SUITE_P(InvalidTexts, IntervalFromTextTest,
                         ::testing::Values(Invalid(""), Invalid("  "), Invalid("+"), Invalid("-"),
                                           Invalid("e5"), Invalid("250ms"), Invalid("\t250"),
                                           Invalid("250\t"), Invalid("2 50"), Invalid("1,000"),
                                           Invalid("1,5"), Invalid("0x10"), Invalid("$10"),
                                           Invalid("--1"), Invalid("+-1"), Invalid("1.2.3"),
                                           Invalid("1e5e"), Invalid("1e5000"), Invalid("1e9999"),
                                           Invalid("inf"), Invalid("nan")));

// 1e0500 and 1e4000 are read through their whole exponent and then do not fit a double;
// 1e19 and 2^63 (which 2^63 - 1 rounds to) fit a double but not 64 bits.
INSTANTIATE_TEST_SUITE_P(OutOfRange, IntervalFromTextTest,
                         ::testing::Values(OutOfRange("1e0500"), OutOfRange("1e4000"),
                                           OutOfRange("-1e4000"), OutOfRange("1.8e308"),
                                           OutOfRange("1e19"), OutOfRange("-1e19"),
                                           OutOfRange("9223372036854775807"), OutOfRange("1e308")));

// The largest double is about 1.7976931348623157e308. The first text lies less than half a step
// above it and rounds down to it; the second lies past the halfway point and overflows.
TEST(StrToFloatTest, RoundsTheLargestDoubleButNotPastIt) {
  EXPECT_EQ(StrToFloat("1.7976931348623158e308", "."), std::numeric_limits<double>::max());
  EXPECT_THROW(StrToFloat("1.7976931348623159e308", "."), EOverflow);
}

// 2^53 + 1 + 1e-19 is just above the midpoint between two doubles, so rounding the text straight
// to double gives 2^53 + 2; in extended precision it is 2^53 + 1, a tie that rounds to 2^53.
TEST(StrToFloatTest, WorksInExtendedPrecisionBeforeRoundingToDouble) {
  // 64 digits mean the x87 extended format. Where long double has another precision, the tie
  // described above does not arise in this way.
  if (std::numeric_limits<long double>::digits != 64) GTEST_SKIP() << "no 80-bit long double";
  EXPECT_EQ(StrToFloat("9007199254740993.0000000000000000001", "."), 9007199254740992.0);
}

// A locale facet that differs from the classic one only in its decimal point.
struct CommaPunctuation : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};

TEST(StrToFloatTest, IgnoresTheProcessWideLocale) {
  // The new locale takes ownership of the facet and deletes it with its last user, so there is no
  // delete here.
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new CommaPunctuation));
  EXPECT_EQ(StrToFloat("2.5", "."), 2.5);
  EXPECT_THROW(StrToFloat("2,5", "."), EConvertError);
  // The global locale is shared by the whole process, so it has to be put back for the tests that
  // follow. An ASSERT above would return before this line; the EXPECT checks go on after a
  // failure.
  std::locale::global(previous);
}

}  // namespace
}  // namespace brannoc
