// The engine of a line that answers: given a request (cut by a Framer), it finds the first rule
// that matches, updates the line's state, fills the reply and says when to write it and with what
// fault. It reads and writes no port and keeps no clock: Line (line.h) feeds it the requests a
// framer cuts and times them; the caller writes the reply at Exchange::SendAt and reports it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "transmit/answer/rules.h"
#include "transmit/template/line_control.h"

namespace brannoc::answer {

// What became of one request.
struct Exchange {
  enum class Outcome {
    Replied,    // a reply is to be written (`reply`)
    Silent,     // a rule matched and sends nothing (no reply template, or the no-reply fault)
    Unmatched,  // no rule matched (the error queue, when enabled, got an error)
  };
  // Who answered: a rule of the rules file, the error queue's own commands, or nobody.
  enum class By { Rule, ErrorQueue, Nobody };

  std::string request;
  Outcome outcome = Outcome::Unmatched;
  By by = By::Nobody;
  // The rule that matched (an index into Rules::rules) and its name; empty for the others
  // ("SYSTem:ERRor?" or "*CLS" for the error queue's commands).
  std::optional<std::size_t> rule;
  std::string ruleName;
  // The rule matched but the request's checksum was wrong (answered by on_bad_checksum).
  bool badChecksum = false;
  std::optional<std::string> reply;
  // How long after the request's last byte the reply is to be written (the late fault included).
  Duration delay{};
  ReplyFault::Kind fault = ReplyFault::Kind::None;
  // The reply came out longer than a message holds and was cut (tpl::Filled::cut).
  bool cut = false;
  tpl::ValueTable captures;
  // The rules whose pattern gave up on this request (too much work), by name: taken as no match,
  // and named in the exchange's report.
  std::vector<std::string> tooComplex;
  // Set by Line: when the request's last byte arrived, and the end bytes that closed it, as
  // received.
  Clock::time_point requestEnd;
  std::string end;

  Clock::time_point SendAt() const { return requestEnd + delay; }
};

// The name an outcome is reported by: "replied", "silent", "unmatched".
std::string_view OutcomeName(Exchange::Outcome outcome);
// Who answered, for machines (JSON, metric labels): "rule", "error-queue", "nobody".
std::string_view ByName(Exchange::By by);

// Counts of one rule's requests by outcome.
struct RuleCounts {
  std::uint64_t matched = 0;
  std::uint64_t replied = 0;
  std::uint64_t silent = 0;
  std::uint64_t badChecksum = 0;
  std::uint64_t faulted = 0;
  std::uint64_t tooComplex = 0;
};

struct AnswerCounts {
  std::uint64_t requests = 0;
  std::uint64_t unmatched = 0;
  std::uint64_t errorQueue = 0;   // answered by the error queue's own commands
  std::uint64_t tooComplex = 0;   // patterns that gave up on a request (too much work)
  std::vector<RuleCounts> rules;  // as Rules::rules
};

// A state value and what it holds.
struct NamedValue {
  std::string name;
  std::string value;
  bool operator==(const NamedValue&) const = default;
};

// Runs a line's rules. Not safe for concurrent use: one per line, used by its reading thread.
class Answerer {
 public:
  // State starts at the rules' initial values.
  explicit Answerer(Rules rules);

  // Answers one request (without its end bytes) whose last byte came at `requestEnd` (which an
  // imposed fault's time is measured against). `now` is the time the reply's time and date fields
  // print.
  Exchange Answer(std::string_view request, std::chrono::system_clock::time_point now,
                  Clock::time_point requestEnd = {});

  // Takes new rules (SIGHUP): a state value keeps its value when its declaration (initial value)
  // and the rules that set it are the same as before, and starts anew otherwise; the error
  // queue is kept, and so is an imposed fault; counts and the request numbers that delays and
  // faults follow start again for the new rules, as their rules may differ.
  void Reload(Rules rules);

  // The state values in the order the rules declare them, with what they hold.
  std::vector<NamedValue> Values() const;
  // What state value `name` holds; refused, naming the values there are, when it is not one.
  std::variant<std::string, tpl::Refused> Value(std::string_view name) const;
  // Sets the state values named, all or none: a name that is not a state value refuses the whole
  // set, with words naming the values there are. Requests from the next one see them.
  std::optional<tpl::Refused> SetValues(const std::vector<NamedValue>& values);

  // Spoils replies by `fault` while it lasts, in the place of the rules' faults (see
  // tpl/line_control.h): the replies of rules, to requests answered or with a bad checksum; the
  // error queue's own replies, which the rules' faults never spoil, neither. Refused for a kind a
  // text reply cannot have, with the words a rules file hears. It replaces a fault imposed before.
  std::optional<tpl::Refused> Impose(const tpl::ImposedFault& fault);
  void ClearImposed() { imposed_.reset(); }
  // The fault imposed, while it may last.
  const std::optional<tpl::ImposedFault>& Imposed() const { return imposed_; }

  // As the rules began: the state at its initial values, the error queue empty, no fault imposed,
  // and the request numbers that delays, faults and reply fields follow started again, so that the
  // same requests after a reset get the same replies, delays and faults as they did from the
  // start. Counts() is kept: it holds the run's totals, which only grow.
  void Reset();

  const Rules& CurrentRules() const { return rules_; }
  const tpl::ValueTable& State() const { return state_; }
  const AnswerCounts& Counts() const { return counts_; }
  const std::deque<std::string>& Errors() const { return errors_; }

 private:
  bool ErrorQueueCommand(std::string_view request, Exchange& exchange);
  void PushError(const std::string& error);
  // Sets the rule's state values, pushes its error and fills its reply.
  void Apply(const Rule& rule, std::chrono::system_clock::time_point now, Clock::time_point end,
             Exchange& exchange);
  void Reply(const Rule& rule, const tpl::MessageTemplate& reply,
             std::chrono::system_clock::time_point now, Clock::time_point end, Exchange& exchange);
  // Words naming the state values there are, for a refusal.
  std::string KnownValues() const;

  // Request numbers, counted from 1 since the rules were loaded or the line reset: the line's, and
  // each rule's matches (as Rules::rules). Delays, fault picks and the reply's tick follow them.
  struct Numbers {
    std::uint64_t requests = 0;
    std::vector<std::uint64_t> matched;
  };

  Rules rules_;
  tpl::ValueTable state_;
  AnswerCounts counts_;
  Numbers numbers_;
  std::optional<tpl::ImposedFault> imposed_;
  std::deque<std::string> errors_;
  std::optional<RequestPattern> errorQuery_;   // SYSTem:ERRor[:NEXT]?
  std::optional<RequestPattern> clearStatus_;  // *CLS
};

}  // namespace brannoc::answer
