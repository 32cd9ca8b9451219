// The small texts of a rules file: durations and reply faults; and a line's framing.
#include "transmit/answer/rules.h"

#include <charconv>
#include <cmath>

namespace brannoc::answer {

std::variant<Duration, std::string> ParseDuration(std::string_view text) {
  struct Unit {
    std::string_view suffix;
    double nanoseconds;
  };
  static constexpr Unit kUnits[] = {{"us", 1e3}, {"ms", 1e6}, {"s", 1e9}};
  const std::string written = "\"" + std::string(text) + "\"";
  for (const auto& unit : kUnits) {
    if (text.size() <= unit.suffix.size() ||
        text.substr(text.size() - unit.suffix.size()) != unit.suffix)
      continue;
    std::string_view number = text.substr(0, text.size() - unit.suffix.size());
    while (!number.empty() && number.back() == ' ') number.remove_suffix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (number.empty() || number.front() == '-' || error != std::errc() ||
        end != number.data() + number.size() || !std::isfinite(value))
      break;
    const double nanoseconds = value * unit.nanoseconds;
    // A day is far beyond any reply delay or gap, and keeps every sum of two inside 64 bits.
    if (nanoseconds > 86400e9) return written + " is longer than a day";
    return Duration{static_cast<Duration::rep>(std::llround(nanoseconds))};
  }
  return written + " is not a duration such as 250us, 1.5ms or 2s";
}

std::string_view FaultName(ReplyFault::Kind kind) {
  switch (kind) {
    case ReplyFault::Kind::None:
      return "none";
    case ReplyFault::Kind::NoReply:
      return "no-reply";
    case ReplyFault::Kind::Late:
      return "late";
    case ReplyFault::Kind::Checksum:
      return "checksum";
    case ReplyFault::Kind::Truncate:
      return "truncate";
  }
  return "none";
}

std::variant<ReplyFault, std::string> ParseReplyFault(std::string_view text) {
  if (text.empty() || text == "none") return ReplyFault{};
  static constexpr char kForms[] =
      "write noreply/PICK, late=DURATION/PICK, checksum/PICK or truncate=K/PICK, PICK being "
      "every=N or chance=P (with /seed=S)";
  const auto slash = text.find('/');
  if (slash == std::string_view::npos)
    return "fault \"" + std::string(text) + "\" has no /PICK part; " + kForms;
  const std::string_view what = text.substr(0, slash);
  ReplyFault fault;
  if (what == "noreply") {
    fault.kind = ReplyFault::Kind::NoReply;
  } else if (what.substr(0, 5) == "late=") {
    auto late = ParseDuration(what.substr(5));
    if (auto* error = std::get_if<std::string>(&late)) return "late: " + *error;
    fault.kind = ReplyFault::Kind::Late;
    fault.late = std::get<Duration>(late);
  } else if (what == "checksum" || what.substr(0, 9) == "truncate=") {
    // The message faults of templates, read by their own reader.
    auto message = tpl::ParseFault(text);
    if (auto* error = std::get_if<std::string>(&message)) return std::move(*error);
    const auto& read = std::get<tpl::Fault>(message);
    fault.kind = read.kind == tpl::Fault::Kind::Checksum ? ReplyFault::Kind::Checksum
                                                         : ReplyFault::Kind::Truncate;
    fault.pick = read.Pick();
    fault.bytes = read.bytes;
    return fault;
  } else {
    return "unknown fault \"" + std::string(what) + "\"; " + kForms;
  }
  auto pick = tpl::ParseFaultPick(text.substr(slash + 1));
  if (auto* error = std::get_if<std::string>(&pick)) return std::move(*error);
  fault.pick = std::get<tpl::FaultPick>(pick);
  return fault;
}

Framing LineFraming(const Rules& rules, std::uint32_t baud, unsigned bitsPerCharacter) {
  Framing framing = rules.framing;
  if (auto* gap = std::get_if<SilenceGap>(&framing.how); gap && rules.gapCharacters > 0)
    gap->gap = CharacterTimes(rules.gapCharacters, baud, bitsPerCharacter);
  if (rules.idleCharacters > 0)
    framing.idleDrop = CharacterTimes(rules.idleCharacters, baud, bitsPerCharacter);
  return framing;
}

}  // namespace brannoc::answer
