// What a control may do to an answering line from outside, alike for text rules and Modbus slaves
// (answer::Line, modbus::ModbusLine): the words of what a line refused, and a fault imposed on its
// replies for a while.
//
// An imposed fault is one of the kinds replies may have, with its parameter as the files write it
// but no pick ("no-reply", "late=200ms", "checksum", "truncate=2", "wrong-id", "exception",
// "exception=6"), lasting for the next `count` replies or for the replies to requests that ended
// before a time. For the replies it spoils it takes the place of the file's fault; the file's
// delays apply as ever, and the request counts that the file's faults and delays follow go on
// counting through it, so that once it is over the file's faults pick the requests they would
// have picked had it never been.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "transmit/template/reply_fault.h"

namespace brannoc::tpl {

// A line's refusal of an operation, in words for people that say what would be taken.
struct Refused {
  std::string words;
  bool operator==(const Refused&) const = default;
};

// How long an imposed fault lasts: the next `count` replies (at least 1)...
struct ImposedReplies {
  std::uint64_t count = 1;
};
// ... or the replies to requests whose last byte came before `time` (on the steady clock).
struct ImposedUntil {
  std::chrono::steady_clock::time_point time;
};

struct ImposedFault {
  using Replies = ImposedReplies;
  using Until = ImposedUntil;
  using Lasting = std::variant<Replies, Until>;

  ReplyFault fault;  // its pick is every=1: it spoils each reply while it lasts
  Lasting lasts = Replies{};

  // The fault for a reply to the request that ended at `requestEnd`, counting that reply; nullopt
  // when it no longer lasts.
  std::optional<ReplyFault> Take(std::chrono::steady_clock::time_point requestEnd);
  // Whether it is over for requests that end at `now` or later (its count spent, or its time
  // reached).
  bool Over(std::chrono::steady_clock::time_point now) const;
};

// The fault `text` names (ParseUnpickedFault) lasting as `lasts`; refused with words when the text
// is no fault without a pick, or the count is 0.
std::variant<ImposedFault, Refused> ImposeFault(std::string_view text, ImposedFault::Lasting lasts);

// What a line's engine does with its imposed fault, if any, at a reply to the request that ended
// at `requestEnd`: the fault to apply, counted; `imposed` is emptied once it is over.
std::optional<ReplyFault> TakeImposed(std::optional<ImposedFault>& imposed,
                                      std::chrono::steady_clock::time_point requestEnd);

}  // namespace brannoc::tpl
