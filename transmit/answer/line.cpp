/*
 * Turns bytes and silences into timed exchanges: the framer cuts frames, Take runs the answerer on
 * each request among them, and the caller gets back what to send and when. Feed, Wake and Cut
 * differ only in the framer event they pass on. Reload changes the rules of both parts under a
 * running line, with the counts so far added to a sum that Counts joins to the current ones.
 */
#include "transmit/answer/line.h"

#include <algorithm>
#include <utility>
#include <variant>

namespace brannoc::answer {

// framer_ is declared before answerer_, so LineFraming reads `rules` before they are moved away;
// swapping the two members would break that.
Line::Line(Rules rules, std::uint32_t baud, unsigned bitsPerCharacter, Clock::time_point start,
           std::chrono::system_clock::time_point wallStart)
    : baud_(baud),
      bitsPerCharacter_(bitsPerCharacter),
      start_(start),
      wallStart_(wallStart),
      framer_(LineFraming(rules, baud, bitsPerCharacter)),
      answerer_(std::move(rules)) {}

std::vector<Exchange> Line::Take(const std::vector<Frame>& frames) {
  std::vector<Exchange> exchanges;
  const auto* gap = std::get_if<SilenceGap>(&framer_.Settings().how);
  for (const Frame& frame : frames) {
    if (frame.kind != Frame::Kind::Request) continue;
    // Derived, not read from the clock: with wallStart_ at 12:00:00, a last byte 90 s after start_
    // gives 12:01:30, even if the system clock is set meanwhile.
    const auto wall = wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                       frame.last - start_);
    Exchange exchange = answerer_.Answer(frame.bytes, wall, frame.last);
    exchange.requestEnd = frame.last;
    exchange.end = frame.end;
    // The request was known only when its gap had passed: no reply can come sooner.
    if (gap && exchange.reply) exchange.delay = std::max(exchange.delay, gap->gap);
    exchanges.push_back(std::move(exchange));
  }
  return exchanges;
}

std::vector<Exchange> Line::Feed(std::string_view bytes, Clock::time_point at) {
  return Take(framer_.Feed(bytes, at));
}

std::vector<Exchange> Line::Wake(Clock::time_point now) {
  return Take(framer_.Wake(now));
}

std::vector<Exchange> Line::Cut() {
  return Take(framer_.Cut());
}

void Line::Reload(Rules rules) {
  const AnswerCounts& counts = answerer_.Counts();
  earlier_.requests += counts.requests;
  earlier_.unmatched += counts.unmatched;
  earlier_.errorQueue += counts.errorQueue;
  earlier_.tooComplex += counts.tooComplex;
  // Has to come before the last line, whose move leaves nothing dependable in `rules`.
  framer_.Reframe(LineFraming(rules, baud_, bitsPerCharacter_));
  answerer_.Reload(std::move(rules));
}

AnswerCounts Line::Counts() const {
  AnswerCounts counts = answerer_.Counts();
  counts.requests += earlier_.requests;
  counts.unmatched += earlier_.unmatched;
  counts.errorQueue += earlier_.errorQueue;
  counts.tooComplex += earlier_.tooComplex;
  return counts;
}

}  // namespace brannoc::answer
