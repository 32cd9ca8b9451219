// A line's answering rules: how requests are framed, which rule answers which request and how, the
// state the rules keep, reply delays and faults. Read from a TOML rules file (docs/answer.md is the
// full reference); an Answerer (answerer.h) runs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/file_refusal.h"
#include "transmit/answer/framer.h"
#include "transmit/answer/request_match.h"
#include "transmit/template/message_template.h"
#include "transmit/template/reply_fault.h"

namespace brannoc::answer {

// A reply's delay and fault, as both kinds of answer file write them (tpl/reply_fault.h).
using ReplyDelay = tpl::ReplyDelay;
using ReplyFault = tpl::ReplyFault;
using tpl::FaultName;
using tpl::ParseDuration;

// The faults a text rule's reply may have, and why the others are refused: one home for the rules
// file's faults and for a fault imposed on the line.
inline constexpr ReplyFault::Kind kTextReplyFaults[] = {
    ReplyFault::Kind::NoReply, ReplyFault::Kind::Late, ReplyFault::Kind::Checksum,
    ReplyFault::Kind::Truncate};
inline constexpr char kTextReplyFaultsWhy[] =
    "is for Modbus replies (a text rule's reply has no slave id and no exceptions)";

// A state value a rule sets: the template is filled with the request's captures and the state
// before the rule.
struct StateUpdate {
  std::string name;
  tpl::MessageTemplate value;
};

struct Rule {
  // As given, or "rule N" (N its place among the rules, from 1).
  std::string name;
  // Its line in the rules file.
  std::size_t line = 0;
  RequestPattern pattern;
  // When given, a request whose checksum is wrong is answered by onBadChecksum, or when that is
  // absent, the rule does not match it (a later rule may).
  std::optional<ChecksumRule> checksum;
  std::optional<tpl::MessageTemplate> onBadChecksum;
  std::optional<tpl::MessageTemplate> reply;  // none: the request is taken in silence
  std::vector<StateUpdate> set;
  // An SCPI error pushed on the error queue when the rule matches ("-222,\"Data out of range\"").
  std::optional<std::string> error;
  std::optional<ReplyDelay> delay;  // none: the file-wide delay
  std::optional<ReplyFault> fault;  // none: the file-wide fault
  // The rule as written (its keys and values), to tell on reload whether it changed.
  std::string fingerprint;
};

// The SCPI error queue, when a rules file enables it: a request no rule matches pushes `unknown`;
// "SYSTem:ERRor[:NEXT]?" (after the rules, so that a rule may answer it first) pops the oldest
// error, or answers `0,"No error"` when the queue is empty; "*CLS" empties it. Replies end with
// `end`. A push onto a full queue replaces the newest error with `-350,"Queue overflow"`.
struct ErrorQueue {
  bool enabled = false;
  std::size_t capacity = 16;
  std::string unknown = "-113,\"Undefined header\"";
  std::string end = "\n";
};

// A state value the rules keep, with its value when the rules are loaded.
struct StateValue {
  std::string name;
  std::string initial;
};

struct Rules {
  // Where the rules were read from, for messages.
  std::string source;
  // The framing as written; a gap or idle time in character times is in the two counts below
  // (above 0 when so written) and becomes a duration in LineFraming.
  Framing framing;
  double gapCharacters = 0;
  double idleCharacters = 0;
  std::vector<StateValue> state;
  std::vector<Rule> rules;
  ReplyDelay delay;  // for rules without their own
  ReplyFault fault;  // for rules without their own
  ErrorQueue errors;
};

// The framing of `rules` on a line of `baud` with `bitsPerCharacter` bits a character (10 for
// 8N1): gaps and idle times written in character times become durations (CharacterTimes).
Framing LineFraming(const Rules& rules, std::uint32_t baud, unsigned bitsPerCharacter);

// Reads rules from the TOML `text`, `source` naming them in Rules::source; the first thing
// refused, at its line, otherwise.
std::variant<Rules, FileError> ParseRules(std::string_view text, const std::string& source);

// Reads the rules file at `path` (a regular file of at most kLargestTextFile bytes); line 0 when it
// could not be read.
std::variant<Rules, FileError> LoadRulesFile(const std::string& path);

}  // namespace brannoc::answer
