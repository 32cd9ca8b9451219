/*
 * Turns the written forms of reply faults and reply delays into values, and answers text it cannot
 * take with words for the user instead of throwing an error of its own. A fault from a file is
 * split at its first slash: ReadKind takes the kind and parameter, and ParseFaultPick the rest. An
 * imposed fault goes through the same ReadKind but may carry no pick. Outdated words are caught
 * before ReadKind sees them, and ParseDuration serves both late faults and delays.
 */
#include "transmit/template/reply_fault.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "transmit/template/seeded.h"

namespace brannoc::tpl {

namespace {

// FaultName indexes this by the numeric value of the kind, so the order must follow
// ReplyFault::Kind.
constexpr std::string_view kFaultNames[kReplyFaultKinds] = {
    "none", "no-reply", "late", "checksum", "truncate", "wrong-id", "exception"};

constexpr char kFaultForms[] =
    "write no-reply/PICK, late=DURATION/PICK, checksum/PICK, truncate=K/PICK, wrong-id/PICK or "
    "exception=C/PICK, PICK being every=N or chance=P (with /seed=S)";

constexpr char kUnpickedForms[] =
    "write no-reply, late=DURATION, checksum, truncate=K, wrong-id, exception or exception=C";

// The words older files used, and the words that replaced them.
struct Renamed {
  std::string_view old;
  std::string_view now;
};
// These words are still refused; the table only lets the refusal name the new word instead of
// calling the fault unknown.
constexpr Renamed kRenamed[] = {{"noreply", "no-reply"}, {"bad-crc", "checksum"}};

}  // namespace

std::variant<std::chrono::nanoseconds, std::string> ParseDuration(std::string_view text) {
  struct Unit {
    std::string_view suffix;
    double nanoseconds;
  };
  // "s" must come last, as it also ends "us" and "ms": tried first, it would read "5ms" as the
  // number "5m" and refuse it.
  static constexpr Unit kUnits[] = {{"us", 1e3}, {"ms", 1e6}, {"s", 1e9}};
  const std::string written = "\"" + std::string(text) + "\"";
  for (const auto& unit : kUnits) {
    // A bare suffix has no number in front and is passed over here.
    if (text.size() <= unit.suffix.size() ||
        text.substr(text.size() - unit.suffix.size()) != unit.suffix)
      continue;
    std::string_view number = text.substr(0, text.size() - unit.suffix.size());
    while (!number.empty() && number.back() == ' ') number.remove_suffix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The whole number must be consumed, so "1x5ms" is refused. from_chars also accepts "inf" and
    // "nan", hence the finite check, and the empty test must precede front().
    if (number.empty() || number.front() == '-' || error != std::errc() ||
        end != number.data() + number.size() || !std::isfinite(value))
      break;
    const double nanoseconds = value * unit.nanoseconds;
    // A day is far beyond any reply delay or gap, and keeps every sum of two inside 64 bits.
    if (nanoseconds > 86400e9) return written + " is longer than a day";
    // Rounds to the nearest nanosecond: 1.5ms is 1.5 × 10^6, thus 1500000.
    return std::chrono::nanoseconds{
        static_cast<std::chrono::nanoseconds::rep>(std::llround(nanoseconds))};
  }
  // Reached both when no suffix fits and when the number before a suffix is bad.
  return written + " is not a duration such as 250us, 1.5ms or 2s";
}

std::chrono::nanoseconds ReplyDelay::For(std::uint64_t n) const {
  // A delay written as a single duration has equal ends and needs no draw.
  if (most <= least) return least;
  using std::chrono::microseconds;
  // The draw is in whole microseconds above least, and the 1 added lets the upper end be drawn:
  // 1ms..3ms has a span of 2000 and so 2001 choices. A remainder under a microsecond is dropped,
  // so most may then not be reached exactly.
  const auto span = std::chrono::duration_cast<microseconds>(most - least).count();
  const auto drawn = SeededUniform(seed, n, static_cast<std::uint64_t>(span) + 1);
  return least + microseconds(static_cast<microseconds::rep>(drawn));
}

std::variant<ReplyDelay, std::string> ParseReplyDelay(std::string_view text) {
  ReplyDelay delay;
  // Without ".." both parts are the entire text, which makes least and most equal. With it each
  // part needs its own unit: "10..20ms" is refused because "10" has none.
  const auto dots = text.find("..");
  const std::string_view parts[] = {text.substr(0, dots),
                                    dots == std::string_view::npos ? text : text.substr(dots + 2)};
  std::chrono::nanoseconds* const into[] = {&delay.least, &delay.most};
  for (int k = 0; k < 2; ++k) {
    auto parsed = ParseDuration(parts[k]);
    if (auto* error = std::get_if<std::string>(&parsed)) return std::move(*error);
    *into[k] = std::get<std::chrono::nanoseconds>(parsed);
  }
  if (delay.most < delay.least) return std::string("the range A..B needs A not above B");
  return delay;
}

std::string_view FaultName(ReplyFault::Kind kind) {
  return kFaultNames[static_cast<std::size_t>(kind)];
}

namespace {

// The words refusing a word of older files, naming the word that replaced it, in an example that
// ends with `pick`.
std::optional<std::string> Renaming(std::string_view what, std::string_view pick) {
  // Only the exact old word matches. For "bad-crc" with the pick "/every=10" the words end in
  // "checksum/every=10".
  for (const Renamed& renamed : kRenamed)
    if (what == renamed.old)
      return std::string(renamed.old) + " is now " + std::string(renamed.now) + ", as in \"" +
             std::string(renamed.now) + std::string(pick) + "\"";
  return std::nullopt;
}

// Reads the fault's kind and its parameter (the text before /PICK) into `fault`; `forms` ends the
// words for a kind not known.
std::optional<std::string> ReadKind(std::string_view what, std::string_view forms,
                                    ReplyFault& fault) {
  // Each refusal below returns before fault is written to, and its pick is left for the caller to
  // set.
  const auto equals = what.find('=');
  const std::string_view word = what.substr(0, equals);
  const std::string_view value =
      equals == std::string_view::npos ? std::string_view() : what.substr(equals + 1);
  if (word == "no-reply" || word == "checksum" || word == "wrong-id") {
    // Tests for the sign itself, so "checksum=" is refused although its value is empty.
    if (equals != std::string_view::npos) return std::string(word) + " takes no =value";
    fault.kind = word == "no-reply"   ? ReplyFault::Kind::NoReply
                 : word == "checksum" ? ReplyFault::Kind::Checksum
                                      : ReplyFault::Kind::WrongId;
  } else if (word == "late") {
    // A bare "late" arrives here with an empty value, which ParseDuration refuses.
    auto late = ParseDuration(value);
    if (auto* error = std::get_if<std::string>(&late)) return "late: " + *error;
    fault.kind = ReplyFault::Kind::Late;
    fault.late = std::get<std::chrono::nanoseconds>(late);
  } else if (word == "truncate") {
    // A message fault of templates, read by its own reader.
    auto message = ParseFault(std::string("truncate=") + std::string(value) + "/every=1");
    // The pick added above only completes the form ParseFault reads; just the byte count is kept
    // from its result.
    if (auto* error = std::get_if<std::string>(&message)) return std::move(*error);
    fault.kind = ReplyFault::Kind::Truncate;
    fault.bytes = std::get<Fault>(message).bytes;
  } else if (word == "exception") {
    // A bare "exception" passes and becomes 4 below, but "exception=" with nothing after it is
    // refused.
    if (equals != std::string_view::npos && value != "4" && value != "6")
      return "exception=C takes C 4 (server device failure) or 6 (server busy)";
    fault.kind = ReplyFault::Kind::Exception;
    fault.exception = value == "6" ? 6 : 4;
  } else {
    return "unknown fault \"" + std::string(what) + "\"; " + std::string(forms);
  }
  return std::nullopt;
}

}  // namespace

std::variant<ReplyFault, std::string> ParseReplyFault(std::string_view text) {
  if (text.empty() || text == "none") return ReplyFault{};
  const auto slash = text.find('/');
  // Checked before the missing pick, so that a bare old word is answered with its new name first.
  if (auto renamed = Renaming(text.substr(0, slash), "/every=10")) return std::move(*renamed);
  if (slash == std::string_view::npos)
    return "fault \"" + std::string(text) + "\" has no /PICK part; " + kFaultForms;
  ReplyFault fault;
  if (auto error = ReadKind(text.substr(0, slash), kFaultForms, fault)) return std::move(*error);
  // Everything after the first slash belongs to the pick, including a further "/seed=S".
  auto pick = ParseFaultPick(text.substr(slash + 1));
  if (auto* error = std::get_if<std::string>(&pick)) return std::move(*error);
  fault.pick = std::get<FaultPick>(pick);
  return fault;
}

std::variant<ReplyFault, std::string> ParseUnpickedFault(std::string_view text) {
  // Unlike in a file, where empty text or "none" means no fault, here there must be something to
  // impose.
  if (text.empty() || text == "none")
    return std::string("\"") + std::string(text) + "\" is no fault; " + kUnpickedForms;
  // Refused before ReadKind, which would otherwise take the pick for part of the parameter and
  // complain of a bad duration in "late=5ms/every=2".
  if (text.find('/') != std::string_view::npos)
    return "fault \"" + std::string(text) + "\" has a /PICK part, which only files give; " +
           kUnpickedForms;
  if (auto renamed = Renaming(text, "")) return std::move(*renamed);
  ReplyFault fault;
  if (auto error = ReadKind(text, kUnpickedForms, fault)) return std::move(*error);
  fault.pick = FaultPick{.every = 1};
  return fault;
}

// Gives nullopt when the kind may be used. None passes whatever the list holds, since it asks for
// nothing.
std::optional<std::string> RefusedKind(ReplyFault::Kind kind,
                                       std::span<const ReplyFault::Kind> kinds,
                                       std::string_view why) {
  if (kind == ReplyFault::Kind::None || std::find(kinds.begin(), kinds.end(), kind) != kinds.end())
    return std::nullopt;
  std::string names;
  // The first name gets no separator, the last " or " and those between a comma, as in "no-reply,
  // late or checksum". Testing for the first before the last keeps a single name free of " or ".
  for (std::size_t k = 0; k < kinds.size(); ++k)
    names += std::string(k == 0                  ? ""
                         : k + 1 == kinds.size() ? " or "
                                                 : ", ") +
             std::string(FaultName(kinds[k]));
  return std::string(FaultName(kind)) + " " + std::string(why) + "; write " + names;
}

}  // namespace brannoc::tpl
