/*
 * Turns the texts and numbers given for options into the values a line runs with, and words the
 * refusals. Converters that take the option's name put it before the reason in the UsageError they
 * throw, so one conversion serves both a command-line option and a rig file's key. Underlying
 * parsers report failure in two ways: exceptions are caught and thrown again under that name, and
 * variants are unpacked into a value or a refusal. The validators at the end throw nothing
 * themselves: they return the refusal as a string, where an empty one means accepted, and CLI11
 * runs them while parsing.
 */
#include "cli/options/option_conversions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "platform/float_convert.h"
#include "platform/serial/port_names.h"
#include "transmit/messages.h"

namespace brannoc::cli {
namespace {

constexpr std::string_view kComPrefix = "COM";

// The window's two rate buttons, as --every takes them.
struct RateButton {
  std::string_view text;
  std::uint32_t milliseconds;
};
constexpr RateButton kRateButtons[] = {{"1s", 1000}, {"5s", 5000}};

// The longest interval the window's box can give, in milliseconds.
constexpr double kLongestInterval = 4294967295.0;

// Texts of different lengths never match. The casts to unsigned char are needed because tolower is
// undefined for a negative char.
bool SameLetters(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::string WindowPortText(std::string_view typed, std::string_view name) {
  if (typed.empty())
    throw UsageError(std::string(name) + " " + std::string(kMustNotBeEmpty) +
                     ": give 1 to 9, COM1 to COM9 or the device's path");
  // As a file name with a NUL is refused (UnopenableFileName): the port must not be another.
  if (typed.find('\0') != std::string_view::npos)
    throw UsageError(std::string(name) +
                     " holds a NUL byte (the system would open the path cut short there); give 1 "
                     "to 9, COM1 to COM9 or the device's path");
  // The size test comes first so that a shorter text such as "CO" falls through to the end and is
  // returned as typed.
  if (typed.size() >= kComPrefix.size() &&
      SameLetters(typed.substr(0, kComPrefix.size()), kComPrefix)) {
    // The one character is not checked to be a digit: "com7" gives "7" and "COMA" gives "A".
    if (typed.size() == kComPrefix.size() + 1) return std::string(1, typed.back());
    // Reached by "COM" alone and by two or more characters after it; without a device for the
    // text, the refusal below follows.
    if (auto device = serial::NumberedComDevice(typed)) return *device;
    throw UsageError(std::string(name) + " " + std::string(typed) +
                     ": a COM port is COM and one character (COM1 to COM9), or give the "
                     "device's path");
  }
  return std::string(typed);
}

std::uint32_t EveryInterval(const std::string& text, std::string_view name) {
  // This match is exact, so "1S" is no button and goes on to IntervalFromText.
  for (const RateButton& button : kRateButtons)
    if (text == button.text) return button.milliseconds;
  std::uint32_t interval = 0;
  try {
    interval = IntervalFromText(text, ".");
  } catch (const Exception& refused) {
    throw UsageError(std::string(name) + " " + text + ": " + refused.Message());
  }
  // Checked after the conversion, since a text that is not "0" can still come to 0, as "0.5" does.
  if (interval == 0)
    throw UsageError(std::string(name) + " " + text + " is an interval of 0 ms: give 1 ms or more");
  return interval;
}

std::uint32_t EveryInterval(std::int64_t milliseconds, std::string_view name) {
  // The range must be checked before the cast below, which would turn 4294967296 into 0. Comparing
  // as double is exact around the limit, and larger values that get rounded stay far above it.
  if (milliseconds < 1 || static_cast<double>(milliseconds) > kLongestInterval)
    throw UsageError(std::string(name) + " " + std::to_string(milliseconds) +
                     ": give an interval of 1 to 4294967295 ms");
  return static_cast<std::uint32_t>(milliseconds);
}

namespace {

// The value of a parse of the one grammar, or its refusal thrown with `name` before it.
template <class Value>
Value Taken(std::string_view name, std::variant<Value, SettingRefusal> parsed) {
  // Value must be a type other than SettingRefusal, or looking up the alternative by type would
  // not compile.
  if (const auto* refused = std::get_if<SettingRefusal>(&parsed))
    throw UsageError(std::string(name) + " " + refused->text);
  return std::get<Value>(parsed);
}

}  // namespace

std::int32_t BaudOption(std::string_view name, std::string_view text) {
  return Taken(name, ParseBaud(text));
}

Frame FrameOption(std::string_view name, std::string_view text) {
  return Taken(name, ParseFrame(text));
}

bool ModemLineRaised(std::string_view option, const std::string& text) {
  if (SameLetters(text, "on")) return true;
  if (SameLetters(text, "off")) return false;
  throw UsageError(std::string(option) + " " + text + ": give on or off");
}

std::chrono::microseconds ByteGap(const std::string& text, std::string_view name) {
  double milliseconds = 0;
  try {
    milliseconds = StrToFloat(text, ".");
  } catch (const Exception& refused) {
    throw UsageError(std::string(name) + " " + text + ": " + refused.Message());
  }
  // Repeats the check of the overload called below so that the refusal quotes the text as typed,
  // not a number reformatted by %g. The negated comparison also refuses NaN.
  if (!(milliseconds >= 0) || milliseconds > kLongestInterval)
    throw UsageError(std::string(name) + " " + text +
                     ": give a gap of 0 to 4294967295 ms between bytes");
  return ByteGap(milliseconds, name);
}

std::chrono::microseconds ByteGap(double milliseconds, std::string_view name) {
  // Rig files reach this overload directly, so it checks for itself. The check also keeps the cast
  // to an integer defined, which it would not be for NaN or a huge value.
  if (!(milliseconds >= 0) || milliseconds > kLongestInterval) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", milliseconds);
    throw UsageError(std::string(name) + " " + text +
                     ": give a gap of 0 to 4294967295 ms between bytes");
  }
  // Rounding up keeps a tiny gap from vanishing: 0.0001 ms is 0.1 microseconds and becomes 1,
  // while 2.5 ms is exactly 2500.
  return std::chrono::microseconds(static_cast<std::int64_t>(std::ceil(milliseconds * 1000)));
}

// The index is the position in SampleMessages(), so reordering that list changes what this
// returns. The first match wins.
int MessageFormatIndex(std::string_view name) {
  const auto messages = SampleMessages();
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (SameLetters(messages[i].name, name)) return static_cast<int>(i);
  return -1;
}

tpl::MessageTemplate LoadTemplate(const std::string& path) {
  auto loaded = tpl::LoadTemplateFile(path);
  if (const auto* refused = std::get_if<tpl::TemplateError>(&loaded))
    // A file that could not be read is named in the message already.
    throw UsageError(refused->line == 0 ? refused->message
                                        : path + ":" + tpl::FormatError(*refused));
  return std::get<tpl::MessageTemplate>(std::move(loaded));
}

CLI::Validator NotEmpty() {
  return CLI::Validator(
      [](const std::string& text) { return text.empty() ? std::string(kMustNotBeEmpty) : ""; }, "",
      "NOT_EMPTY");
}

CLI::Validator WholeNumberAboveZero() {
  return CLI::Validator(
      [](const std::string& text) -> std::string {
        std::uint64_t value = 0;
        // from_chars skips no blanks and takes no plus sign, nor a minus for an unsigned value, so
        // " 3", "+3" and "-1" are refused. A number too large for 64 bits sets error, and "3x"
        // leaves end short of the text's end.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error != std::errc() || end != text.data() + text.size())
          return text + " is not a whole number";
        return value == 0 ? "must be greater than 0" : "";
      },
      "", "WHOLE_ABOVE_0");
}

CLI::Validator MillisecondsUpTo(double most) {
  return CLI::Validator(
      [most](const std::string& text) -> std::string {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        // The end test refuses trailing characters such as "5x". strtod accepts "nan", which needs
        // its own test, and "inf", which is left to the bounds below.
        if (text.empty() || end != text.c_str() + text.size() || std::isnan(value))
          return text + " is not a number";
        if (!(value > 0)) return "must be greater than 0";
        // With an infinite bound this cannot fail, NaN being refused already, so llround is never
        // given infinity.
        if (!(value <= most))
          return "must be at most " + std::to_string(std::llround(most)) + " ms";
        return "";
      },
      "", "MS_RANGE");
}

CLI::Validator NumberBeforeUnit() {
  return CLI::Validator(
      [](const std::string& text) -> std::string {
        // Looks only at the first character that is not a space: " 5s" and ".5s" pass, while "s",
        // an empty text and one of spaces alone are refused.
        const auto first = text.find_first_not_of(' ');
        const bool number = first != std::string::npos &&
                            (std::isdigit(static_cast<unsigned char>(text[first])) ||
                             text[first] == '.' || text[first] == '+' || text[first] == '-');
        return number ? "" : text + " has no number before its unit";
      },
      "", "NUMBER_FIRST");
}

tpl::Fault ParseFaultText(const std::string& text, std::string_view name) {
  auto parsed = tpl::ParseFault(text);
  // ParseFault gives its reason as a plain string, so the string alternative means refusal.
  if (const auto* refused = std::get_if<std::string>(&parsed))
    throw UsageError(std::string(name) + " " + text + ": " + *refused);
  return std::get<tpl::Fault>(parsed);
}

}  // namespace brannoc::cli
