/*
 * Turns the texts of single options into values: a port, an interval, a sample message, a template
 * or a fault. A text that cannot be used ends in a UsageError, except in the message lookup, which
 * returns -1.
 */
#include "cli/option_texts.h"

#include <algorithm>
#include <cctype>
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

// Texts of different length are never equal, so this is no prefix test.
bool SameLetters(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// "com3" gives "3", the last character alone. A longer name such as "COM12" needs a device from
// NumberedComDevice, else it is refused; a bare "COM" or a path comes back unchanged.
std::string WindowPortText(std::string_view typed) {
  if (typed.size() > kComPrefix.size() &&
      SameLetters(typed.substr(0, kComPrefix.size()), kComPrefix)) {
    if (typed.size() == kComPrefix.size() + 1) return std::string(1, typed.back());
    if (auto device = serial::NumberedComDevice(typed)) return *device;
    throw UsageError("--port " + std::string(typed) +
                     ": a COM port is COM and one character (COM1 to COM9), or give the "
                     "device's path");
  }
  return std::string(typed);
}

// The button texts must match exactly and are tried first, so "5s" gives 5000 without reaching the
// number reader.
std::uint32_t EveryInterval(const std::string& text) {
  for (const RateButton& button : kRateButtons)
    if (text == button.text) return button.milliseconds;
  const std::uint32_t interval = IntervalFromText(text, ".");
  if (interval == 0)
    throw UsageError("--every " + text + " is an interval of 0 ms: give 1 ms or more");
  return interval;
}

int MessageFormatIndex(std::string_view name) {
  const auto messages = SampleMessages();
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (SameLetters(messages[i].name, name)) return static_cast<int>(i);
  return -1;
}

tpl::MessageTemplate LoadTemplate(const std::string& path) {
  auto loaded = tpl::LoadTemplateFile(path);
  if (const auto* refused = std::get_if<tpl::TemplateError>(&loaded))
    throw UsageError(path + ":" + tpl::FormatError(*refused));
  // The error alternative has been ruled out above, so this get cannot throw.
  return std::get<tpl::MessageTemplate>(std::move(loaded));
}

tpl::Fault ParseFaultText(const std::string& text) {
  auto parsed = tpl::ParseFault(text);
  if (const auto* refused = std::get_if<std::string>(&parsed))
    throw UsageError("--fault " + text + ": " + *refused);
  return std::get<tpl::Fault>(parsed);
}

}  // namespace brannoc::cli
