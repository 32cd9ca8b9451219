// The command line's option texts: the window's conversions where it has them, the few of its own.
#include "cli/options/option_conversions.h"

#include <gtest/gtest.h>

#include <utility>

#include "platform/float_convert.h"
#include "transmit/messages.h"

namespace brannoc::cli {
namespace {

// Feeds fixed inputs to four conversions of option text: the port, the sending interval, the
// message name and an error's closing full stop. A refused port or interval has to raise
// UsageError, in some cases with its exact words, while an unknown message name gives -1. The
// tests share no state and can run in any order.
struct PortCase {
  const char* typed;
  const char* windowText;  // nullptr: refused
};

// A path with a NUL would be opened cut short at it: refused, as a file name with a NUL is.
TEST(WindowPortTextTest, RefusesAPortWithANulByte) {
  try {
    // The explicit length of 15 (10 for the path, 1 for the NUL, 4 for the rest) keeps the whole
    // text; built from the bare literal, the string would end at the NUL and hold nothing to
    // refuse.
    WindowPortText(std::string("/dev/pts/7\0junk", 15));
    ADD_FAILURE() << "taken";
  } catch (const UsageError& refused) {
    EXPECT_EQ(refused.Message(),
              "--port holds a NUL byte (the system would open the "
              "path cut short there); give 1 to 9, COM1 to COM9 or the device's path");
  }
}

TEST(WindowPortTextTest, MapsComNamesToThePortBoxTextAndKeepsTheWindowsRuleOtherwise) {
  const PortCase cases[] = {
      {"1", "1"},
      {"COM1", "1"},
      {"com9", "9"},
      {"Com4", "4"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"COMX", "X"},
      {"12", "12"},      // the window takes the first character: COM1
      {"COM", nullptr},  // the window would make it COMC
      {"", nullptr},
      {"COM12", nullptr},
      {"com10", nullptr},
  };
  for (const PortCase& c : cases) {
    if (c.windowText) {
      EXPECT_EQ(WindowPortText(c.typed), c.windowText) << c.typed;
    } else {
      EXPECT_THROW(WindowPortText(c.typed), UsageError) << c.typed;
    }
  }
}

struct IntervalCase {
  const char* text;
  std::uint32_t milliseconds;
};

TEST(EveryIntervalTest, TakesTheRateButtonsAndTheTypedIntervalAsTheWindowDoes) {
  // A fraction is cut off, not rounded (20.9 gives 20), and the whole number is kept modulo 2^32:
  // -1 becomes 4294967295, and 4294968296 is 2^32 + 1000, so 1000 is left.
  const IntervalCase cases[] = {
      {"1s", 1000}, {"5s", 5000},  {"200", 200},        {"20.9", 20},
      {" 15 ", 15}, {"1e3", 1000}, {"-1", 4294967295u}, {"4294968296", 1000},
  };
  for (const IntervalCase& c : cases) EXPECT_EQ(EveryInterval(c.text), c.milliseconds) << c.text;
}

TEST(EveryIntervalTest, RefusesWithTheConversionsWordsAndRefusesZero) {
  const std::pair<const char*, const char*> refused[] = {
      {"abc", "--every abc: 'abc' is not a valid floating point value"},
      {"2s", "--every 2s: '2s' is not a valid floating point value"},  // only the two buttons
      {"1,5", "--every 1,5: '1,5' is not a valid floating point value"},
      {"1e30", "--every 1e30: Invalid floating point operation"},
  };
  for (const auto& [text, words] : refused) {
    try {
      EveryInterval(text);
      ADD_FAILURE() << text << " was taken";
    } catch (const UsageError& error) {
      EXPECT_EQ(error.Message(), words);
    }
  }
  // Zero is judged after the conversion: 0.5 and -0.9 truncate to 0, and 4294967296 is exactly
  // 2^32, which leaves 0 in 32 bits.
  for (const char* zero : {"0", "0.5", "-0.9", "4294967296"})
    EXPECT_THROW(EveryInterval(zero), UsageError) << zero;
}

// The whole name has to match, so a known name with a digit added gives -1, as the empty text
// does.
TEST(MessageFormatIndexTest, FindsEverySampleMessageInAnyCase) {
  EXPECT_EQ(MessageFormatIndex("Dravel"), Dravel);
  EXPECT_EQ(MessageFormatIndex("vesk"), Vesk);
  EXPECT_EQ(MessageFormatIndex("ZOBRIN"), Zobrin);
  EXPECT_EQ(MessageFormatIndex("Special"), -1);
  EXPECT_EQ(MessageFormatIndex("Dravel2"), -1);
  EXPECT_EQ(MessageFormatIndex(""), -1);
}

TEST(WithFullStopTest, EndsAMessageAsTheWindowsErrorBoxDoes) {
  EXPECT_EQ(WithFullStop("'abc' is not a valid integer value"),
            "'abc' is not a valid integer value.");
  // A text that ends in a full stop or a closing bracket, or is empty, comes back unchanged.
  EXPECT_EQ(WithFullStop("done."), "done.");
  EXPECT_EQ(WithFullStop("why (see above)"), "why (see above)");
  EXPECT_EQ(WithFullStop(""), "");
}

}  // namespace
}  // namespace brannoc::cli
