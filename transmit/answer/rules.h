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

#include "transmit/answer/framer.h"
#include "transmit/answer/request_match.h"
#include "transmit/template/fault.h"
#include "transmit/template/message_template.h"

namespace brannoc::answer {

// How long after a request's last byte its reply is written: `least` when `most` equals it, else
// uniform over least..most in whole microseconds, drawn from `seed` and the request's number on
// the line (tpl::SeededUniform), so that a run repeats its delays exactly.
struct ReplyDelay {
  Duration least{};
  Duration most{};
  std::uint64_t seed = 1;

  bool operator==(const ReplyDelay&) const = default;
};

// A fault in replies, to test how the asker copes. The picked replies (by the rule's count of the
// requests it matched, or for the file-wide fault by the line's count of requests) are not sent
// (NoReply), sent `late` after their delay (Late), sent with every checksum inverted (Checksum) or
// without their last `bytes` bytes (Truncate).
struct ReplyFault {
  enum class Kind { None, NoReply, Late, Checksum, Truncate };
  Kind kind = Kind::None;
  tpl::FaultPick pick;
  Duration late{};
  std::size_t bytes = 0;

  bool operator==(const ReplyFault&) const = default;
};

// The name a fault kind is reported by: "none", "no-reply", "late", "checksum", "truncate".
std::string_view FaultName(ReplyFault::Kind kind);

// Reads a reply fault: "noreply/PICK", "late=DURATION/PICK", "checksum/PICK", "truncate=K/PICK"
// or "none", PICK as tpl::ParseFaultPick reads it (every=N, chance=P, chance=P/seed=S).
std::variant<ReplyFault, std::string> ParseReplyFault(std::string_view text);

// Reads a duration: a whole or decimal number and a unit, us, ms or s ("250us", "1.5ms", "2s").
std::variant<Duration, std::string> ParseDuration(std::string_view text);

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
  // Where the rules were read from, for messages, and the text read there (rules read again that
  // are the same text are the same rules).
  std::string source;
  std::string text;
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

// Why a rules file was refused: "FILE:LINE: reason" (LINE 0 when the file could not be read).
struct RulesError {
  std::string file;
  std::size_t line = 0;
  std::string message;
};

std::string FormatRulesError(const RulesError& error);

// Reads rules from the TOML `text`, `source` naming it in errors.
std::variant<Rules, RulesError> ParseRules(std::string_view text, const std::string& source);

// Reads the rules file at `path` (a regular file of at most kLargestTextFile bytes).
std::variant<Rules, RulesError> LoadRulesFile(const std::string& path);

}  // namespace brannoc::answer
