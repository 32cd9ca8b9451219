/*
 * Turns the TOML values for a reply's delay, seed and fault into ReplyDelay and ReplyFault. The
 * text parsers return a message on failure, which goes to Refuse with the node it concerns. The
 * code after each Refuse counts on it not returning.
 */
#include "transmit/template/reply_fault_file.h"

#include <chrono>

#include "platform/toml_reader.h"

namespace brannoc::tpl {

using toml_file::Refuse;

ReplyDelay DelayOf(const toml::node& value, std::uint64_t seed) {
  ReplyDelay delay;
  if (const auto* number = value.as_integer()) {
    if (number->get() < 0) Refuse(value, "delay cannot be negative");
    // 86'400'000 ms is 24 x 3600 x 1000; the bound is tested before the conversion to nanoseconds.
    if (number->get() > 86'400'000) Refuse(value, "delay: a day is the longest");
    delay.least = delay.most = std::chrono::milliseconds(number->get());
  } else {
    auto parsed = ParseReplyDelay(toml_file::TextOf(value, "delay"));
    if (const auto* error = std::get_if<std::string>(&parsed)) Refuse(value, "delay: " + *error);
    delay = std::get<ReplyDelay>(parsed);
  }
  // Set last, for both forms: ParseReplyDelay leaves the seed at 1.
  delay.seed = seed;
  return delay;
}

std::uint64_t DelaySeedOf(const toml::table& table, std::uint64_t fallback) {
  const toml::node* seed = table.get("seed");
  if (!seed) return fallback;
  const auto value = static_cast<std::uint64_t>(toml_file::WholeOf(*seed, "seed", 0));
  if (!table.contains("delay")) Refuse(*seed, "seed draws a delay range: give a delay too");
  return value;
}

ReplyFault FaultOf(const toml::node& value, std::span<const ReplyFault::Kind> kinds,
                   std::string_view why) {
  auto parsed = ParseReplyFault(toml_file::TextOf(value, "fault"));
  if (const auto* error = std::get_if<std::string>(&parsed)) Refuse(value, "fault: " + *error);
  const ReplyFault fault = std::get<ReplyFault>(parsed);
  if (auto refused = RefusedKind(fault.kind, kinds, why)) Refuse(value, "fault: " + *refused);
  return fault;
}

}  // namespace brannoc::tpl
