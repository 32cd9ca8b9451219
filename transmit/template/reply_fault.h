// How an answering line holds a reply back or spoils it, to test how the asker copes: the reply's
// delay and its faults, written alike in text rules and Modbus declarations:
//
//   delay = "2ms..8ms"               # or "5ms", or a number of milliseconds; seed = N draws it
//   fault = "no-reply/every=10"      # no-reply, late=DURATION, checksum, truncate=K, wrong-id,
//                                    # exception=C; then /every=N or /chance=P (with /seed=S)
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "transmit/template/fault.h"

namespace brannoc::tpl {

// Reads a duration: a whole or decimal number and a unit, us, ms or s ("250us", "1.5ms", "2s"), at
// most a day. Any other text gives a message saying what is wrong with it.
std::variant<std::chrono::nanoseconds, std::string> ParseDuration(std::string_view text);

// How long after a request's last byte its reply is written: `least` when `most` equals it, else
// uniform over least..most in whole microseconds, drawn from `seed` and the request's number
// (SeededUniform), so that a run repeats its delays exactly.
struct ReplyDelay {
  std::chrono::nanoseconds least{};
  std::chrono::nanoseconds most{};
  std::uint64_t seed = 1;

  // The delay of request number `n`.
  std::chrono::nanoseconds For(std::uint64_t n) const;

  bool operator==(const ReplyDelay&) const = default;
};

// Reads a delay text: "5ms" or a range "2ms..8ms" (the first not above the second), each as
// ParseDuration reads it; the seed stays 1. Any other text gives a message saying what is wrong.
std::variant<ReplyDelay, std::string> ParseReplyDelay(std::string_view text);

// A fault in replies. The picked replies (requests counted from 1) are not sent (NoReply), sent
// `late` after their delay (Late), sent with every checksum inverted (Checksum), without their last
// `bytes` bytes (Truncate), with the next Modbus slave id (WrongId), or as Modbus exception
// `exception` (4 or 6) in place of the reply (Exception). Which kinds a file may name is its
// reader's to say: text rules have no slave id and no exceptions.
struct ReplyFault {
  enum class Kind { None, NoReply, Late, Checksum, Truncate, WrongId, Exception };
  Kind kind = Kind::None;
  FaultPick pick;
  std::chrono::nanoseconds late{};
  std::size_t bytes = 0;
  std::uint8_t exception = 4;

  // Whether request `n` is faulted; never for kind None or request 0.
  bool Selects(std::uint64_t n) const { return kind != Kind::None && pick.Selects(n); }

  bool operator==(const ReplyFault&) const = default;
};

inline constexpr std::size_t kReplyFaultKinds = 7;

// The word a fault kind is written and reported by: "none", "no-reply", "late", "checksum",
// "truncate", "wrong-id", "exception".
std::string_view FaultName(ReplyFault::Kind kind);

// Reads a reply fault: "no-reply/PICK", "late=DURATION/PICK", "checksum/PICK", "truncate=K/PICK",
// "wrong-id/PICK", "exception/PICK" or "exception=C/PICK" (C 4 or 6, 4 when not given), or "none"
// or an empty text for no fault; PICK as ParseFaultPick reads it. Words of older files
// ("noreply", "bad-crc") are refused with the word that replaced them. Any other text gives a
// message saying what is wrong with it.
std::variant<ReplyFault, std::string> ParseReplyFault(std::string_view text);

// Reads a fault without its PICK, as an answering line's control imposes it on the replies it
// chooses: "no-reply", "late=DURATION", "checksum", "truncate=K", "wrong-id", "exception" or
// "exception=C", read as ParseReplyFault reads them; the pick is every=1. "none", an empty text
// and a text with a /PICK part are refused, as is any other text, with words saying why.
std::variant<ReplyFault, std::string> ParseUnpickedFault(std::string_view text);

// The words refusing a fault of `kind` where only `kinds` may be ("wrong-id WHY; write no-reply,
// late, checksum or truncate"); nullopt when `kind` is among them or None.
std::optional<std::string> RefusedKind(ReplyFault::Kind kind,
                                       std::span<const ReplyFault::Kind> kinds,
                                       std::string_view why);

}  // namespace brannoc::tpl
