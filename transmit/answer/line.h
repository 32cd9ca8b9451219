// A line that answers by text rules: the framer that cuts requests out of the bytes the line reads
// and the answerer that runs the rules on them, fed the bytes with the time they arrived and
// handing back, per request, what to send and when. It has the face of modbus::ModbusLine, so that
// one runner drives both: Feed, WakeAt, Wake, Cut, Reload. No port I/O and no clock of its own.
//
// Use:
//   Line line(rules, baud, bitsPerCharacter, start, wallStart);
//   loop: wait for bytes until line.WakeAt() (when it has one), then
//         for (const Exchange& e : line.Feed(bytes, Clock::now()))   // or line.Wake(now)
//           if (e.reply) write *e.reply at e.SendAt();
//         report each Exchange; line.Counts() and line.Framing() for the summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "transmit/answer/answerer.h"
#include "transmit/answer/framer.h"
#include "transmit/answer/rules.h"

namespace brannoc::answer {

class Line {
 public:
  // `rules` as ParseRules read them, on a line of `baud` with `bitsPerCharacter` bits a character
  // (for framing in character times). `start` is when the line began on the steady clock and
  // `wallStart` the same moment on the wall clock: a reply's time and date fields print wallStart
  // plus the time since start at the request's last byte.
  Line(Rules rules, std::uint32_t baud, unsigned bitsPerCharacter, Clock::time_point start,
       std::chrono::system_clock::time_point wallStart);

  // Feeds bytes read at `at` (never earlier than the last call's). Returns an exchange for each
  // request they complete, in line order, with requestEnd and end set; state is updated at once,
  // replies are the caller's to send at Exchange::SendAt. With gap framing a request is known only
  // once its gap has passed, so its delay is at least the gap: the delay reported is the one the
  // reply can have.
  std::vector<Exchange> Feed(std::string_view bytes, Clock::time_point at);

  // When to call Wake if no bytes arrive first (a silence that closes or drops a request);
  // nullopt when nothing is pending.
  std::optional<Clock::time_point> WakeAt() const { return framer_.WakeAt(); }

  // The exchanges of what a silence closed by `now`.
  std::vector<Exchange> Wake(Clock::time_point now);

  // The line was cut (its port failed): the request in flight is dropped, counted as incomplete.
  std::vector<Exchange> Cut();

  // Goes on under `rules` (as ParseRules read them), as when the operator edited the file: the
  // state its rules allow is kept (Answerer::Reload), the request in flight too when the framing
  // is the same (Framer::Reframe), and the counts go on as the run's totals.
  void Reload(Rules rules);

  // Control from outside (a test driving the line), on the line's thread or under its lock. What
  // is set or imposed holds from the next request on.
  //
  // The state values in declared order, one by name, and setting several at once, all or none
  // (Answerer::Values, Value, SetValues).
  std::vector<NamedValue> Values() const { return answerer_.Values(); }
  std::variant<std::string, tpl::Refused> Value(std::string_view name) const {
    return answerer_.Value(name);
  }
  std::optional<tpl::Refused> SetValues(const std::vector<NamedValue>& values) {
    return answerer_.SetValues(values);
  }
  // A fault imposed on the replies for a while (Answerer::Impose): refused for wrong-id and
  // exception, which a text reply cannot have.
  std::optional<tpl::Refused> Impose(const tpl::ImposedFault& fault) {
    return answerer_.Impose(fault);
  }
  void ClearImposed() { answerer_.ClearImposed(); }
  // As the rules began (Answerer::Reset): state, error queue, request numbers and imposed fault.
  // The bytes of a request in flight stay, as the port stays open, and Counts() keeps the run's
  // totals.
  void Reset() { answerer_.Reset(); }

  // The run's counts: requests, unmatched, error queue and too-much-work totals over every reload
  // and reset; per-rule counts of the rules in force.
  AnswerCounts Counts() const;
  const FramerCounts& Framing() const { return framer_.Counts(); }
  const Answerer& Answers() const { return answerer_; }

 private:
  std::vector<Exchange> Take(const std::vector<Frame>& frames);

  std::uint32_t baud_;
  unsigned bitsPerCharacter_;
  Clock::time_point start_;
  std::chrono::system_clock::time_point wallStart_;
  Framer framer_;
  Answerer answerer_;
  AnswerCounts earlier_;  // of the rules before the latest reload
};

}  // namespace brannoc::answer
