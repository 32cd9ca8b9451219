/*
 * Reads the texts that describe a deliberate fault and decides which numbered messages it hits.
 * ParseFault splits its text at the first slash: the left part says what to spoil, and the right
 * part goes to ParseFaultPick, which reads a period or a probability. Either parser returns its
 * result or a message saying what was refused.
 */
#include "transmit/template/fault.h"

#include <charconv>
#include <limits>
#include <optional>

#include "transmit/template/seeded.h"

namespace brannoc::tpl {

namespace {

// A whole decimal number of at least `least`, or nullopt.
std::optional<std::uint64_t> WholeNumber(std::string_view text, std::uint64_t least = 1) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Stopping short of the end means stray characters, so 5x is refused, as is a number over 64
  // bits.
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || value < least)
    return std::nullopt;
  return value;
}

// A probability written as a plain decimal from 0 to 1 ("0.05", "1", ".5").
std::optional<double> Probability(std::string_view text) {
  // from_chars would also read a minus sign, an exponent, inf or nan; this test keeps them out.
  // 1.2.3 passes it but fails below, since reading stops at the second dot.
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos)
    return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 1)
    return std::nullopt;
  return value;
}

constexpr char kForms[] = "write checksum/every=N, truncate=K/every=N, or chance=P for every=N";
constexpr char kPicks[] =
    "every=N with N at least 1, or chance=P (0 to 1) with an optional /seed=S";

}  // namespace

bool FaultPick::Selects(std::uint64_t n) const {
  if (n == 0) return false;
  // A nonzero period decides alone; chance counts only without one.
  if (every != 0) return EveryNth(every, n);
  return chance > 0 && SeededFraction(seed, n) < chance;
}

std::variant<FaultPick, std::string> ParseFaultPick(std::string_view text) {
  const auto refused = [&] {
    return "the period must be " + std::string(kPicks) + ", not \"" + std::string(text) + "\"";
  };
  FaultPick pick;
  if (text.substr(0, 6) == "every=") {
    const auto every = WholeNumber(text.substr(6));
    if (!every) return refused();
    pick.every = *every;
    return pick;
  }
  if (text.substr(0, 7) != "chance=") return refused();
  const std::string_view rest = text.substr(7);
  const auto slash = rest.find('/');
  // Without a slash, npos makes substr take the whole rest.
  const auto chance = Probability(rest.substr(0, slash));
  if (!chance) return refused();
  pick.chance = *chance;
  if (slash != std::string_view::npos) {
    const std::string_view seed = rest.substr(slash + 1);
    // Seed 0 is allowed, unlike a period of 0; a slash followed by anything but seed= is refused.
    const auto value = seed.substr(0, 5) == "seed=" ? WholeNumber(seed.substr(5), 0) : std::nullopt;
    if (!value) return refused();
    pick.seed = *value;
  }
  return pick;
}

std::variant<Fault, std::string> ParseFault(std::string_view text) {
  if (text.empty() || text == "none") return Fault{};
  // The first slash, because the pick may hold one too: truncate=5/chance=0.1/seed=7 splits into
  // truncate=5 and chance=0.1/seed=7.
  const auto slash = text.find('/');
  if (slash == std::string_view::npos)
    return "fault \"" + std::string(text) + "\" has no /every=N part; " + kForms;
  const std::string_view what = text.substr(0, slash);

  Fault fault;
  if (what == "checksum") {
    fault.kind = Fault::Kind::Checksum;
  } else if (what.substr(0, 9) == "truncate=") {
    const auto bytes = WholeNumber(what.substr(9));
    // size_t may be narrower than the 64-bit count, so the cast below needs this check.
    if (!bytes || *bytes > std::numeric_limits<std::size_t>::max())
      return "truncate needs a byte count of at least 1, as in truncate=5/every=50";
    fault.kind = Fault::Kind::Truncate;
    fault.bytes = static_cast<std::size_t>(*bytes);
  } else {
    return "unknown fault \"" + std::string(what) + "\"; " + kForms;
  }

  auto pick = ParseFaultPick(text.substr(slash + 1));
  if (auto* error = std::get_if<std::string>(&pick)) return std::move(*error);
  const auto& picked = std::get<FaultPick>(pick);
  fault.every = picked.every;
  fault.chance = picked.chance;
  fault.seed = picked.seed;
  return fault;
}

}  // namespace brannoc::tpl
