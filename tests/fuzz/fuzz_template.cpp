// The template parser and the fill on any text: a refusal points at a line and column, and a
// parsed template's messages fit the message buffer, keep a fixed size when it has one, and match
// their own template.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "tests/fuzz/fuzz_check.h"
#include "transmit/template/message_size.h"
#include "transmit/template/message_template.h"

namespace {

using brannoc::MaxMessageSize;
using brannoc::fuzz::Require;
using namespace brannoc::tpl;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = ParseTemplate(text);
  if (const auto* error = std::get_if<TemplateError>(&parsed)) {
    Require(error->line >= 1 && error->column >= 1, "a refusal has a line and a column");
    Require(!error->message.empty(), "a refusal says why");
    FormatError(*error);
    return 0;
  }
  const MessageTemplate& tpl = std::get<MessageTemplate>(parsed);
  // A fixed clock and time zone keep the run repeatable; the ticks reach past counter wraps.
  const std::uint64_t ticks[] = {1, 2, 1000 + size, (std::uint64_t{1} << 40) + size, UINT64_MAX};
  const auto now = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(1'700'000'000'000LL + static_cast<long long>(size) * 7919));
  for (std::uint64_t tick : ticks) {
    const FillContext context{.tick = tick, .now = now, .localOffset = std::chrono::hours(2)};
    const Filled filled = tpl.Fill(context);
    Require(filled.bytes.size() <= MaxMessageSize, "a message fits the buffer");
    Require(!filled.faulted, "no fault, no faulted message");
    Require(filled.cut || filled.bytes.size() >= tpl.MinSize(), "a message is at least MinSize");
    if (const auto fixed = tpl.FixedSize())
      Require(filled.bytes.size() == *fixed, "FixedSize holds");
    if (!filled.cut) {
      const MatchResult match = tpl.Match(filled.bytes);
      Require(match.status == MatchStatus::Good, "a filled message matches its template");
      Require(match.offset == filled.bytes.size(), "a good match gives the message's size");
    }
  }
  return 0;
}
