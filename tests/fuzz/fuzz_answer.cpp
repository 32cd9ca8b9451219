// A rules file and a received stream, separated by a line "%%": the rules reader and the answering
// engine on any input. Nothing crashes or runs away; every refusal names a line and says why; no
// request comes out longer than the framing's limit; a request with a reply was replied to.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "tests/fuzz/fuzz_check.h"
#include "transmit/answer/answerer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannoc::answer;
  using brannoc::fuzz::Require;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find("\n%%\n");
  const std::string_view text = input.substr(0, split);
  const std::string_view stream =
      split == std::string_view::npos ? std::string_view{} : input.substr(split + 4);

  auto parsed = ParseRules(text, "rules.toml");
  if (const auto* error = std::get_if<brannoc::FileError>(&parsed)) {
    Require(error->line >= 1, "a refusal names a line of the file");
    Require(!error->message.empty(), "a refusal says why");
    return 0;
  }
  const Rules& rules = std::get<Rules>(parsed);
  Require(!rules.rules.empty(), "accepted rules have a rule");
  const Framing framing = LineFraming(rules, 9600, 10);
  if (CheckFraming(framing)) return 0;  // a gap of character times below a nanosecond
  Framer framer(framing);
  Answerer answerer(rules);
  Clock::time_point now{};
  const auto answer = [&](const Frame& frame) {
    if (frame.kind != Frame::Kind::Request) return;
    Require(frame.bytes.size() <= framing.limit, "no request is longer than the limit");
    const Exchange exchange = answerer.Answer(frame.bytes, {});
    Require(exchange.reply.has_value() == (exchange.outcome == Exchange::Outcome::Replied),
            "a reply goes with the outcome replied");
  };
  // Reads of 7 bytes, a millisecond apart, then a wake-up long after.
  for (std::size_t at = 0; at < stream.size(); at += 7) {
    now += std::chrono::milliseconds(1);
    for (const auto& frame : framer.Feed(stream.substr(at, 7), now)) answer(frame);
  }
  for (const auto& frame : framer.Wake(now + std::chrono::hours(48))) answer(frame);
  return 0;
}
