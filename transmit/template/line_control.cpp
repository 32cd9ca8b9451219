/*
 * Keeps a fault in force on replies for a set count or until a set time. ImposeFault checks and
 * builds it; TakeImposed hands it out per request and empties the optional once it has run out.
 */
#include "transmit/template/line_control.h"

#include <utility>

namespace brannoc::tpl {

std::optional<ReplyFault> ImposedFault::Take(std::chrono::steady_clock::time_point requestEnd) {
  if (Over(requestEnd)) return std::nullopt;
  // Over has already turned away a count of 0, so this cannot wrap.
  if (auto* replies = std::get_if<Replies>(&lasts)) --replies->count;
  return fault;
}

bool ImposedFault::Over(std::chrono::steady_clock::time_point now) const {
  if (const auto* replies = std::get_if<Replies>(&lasts)) return replies->count == 0;
  // The end time itself is already outside.
  return now >= std::get<Until>(lasts).time;
}

std::variant<ImposedFault, Refused> ImposeFault(std::string_view text,
                                                ImposedFault::Lasting lasts) {
  auto parsed = ParseUnpickedFault(text);
  if (auto* error = std::get_if<std::string>(&parsed)) return Refused{std::move(*error)};
  if (const auto* replies = std::get_if<ImposedFault::Replies>(&lasts); replies && !replies->count)
    return Refused{"a fault imposed for 0 replies spoils nothing: give a count of 1 or more"};
  return ImposedFault{std::get<ReplyFault>(parsed), lasts};
}

std::optional<ReplyFault> TakeImposed(std::optional<ImposedFault>& imposed,
                                      std::chrono::steady_clock::time_point requestEnd) {
  if (!imposed) return std::nullopt;
  std::optional<ReplyFault> fault = imposed->Take(requestEnd);
  // Clears right after the last use: with a count of 1, the first call returns the fault and
  // resets.
  if (imposed->Over(requestEnd)) imposed.reset();
  return fault;
}

}  // namespace brannoc::tpl
