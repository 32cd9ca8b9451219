// Deliberate faults in sent messages, to test how the far end handles bad ones. Written as
// "checksum/PICK" (the picked messages carry wrong checksums) or "truncate=K/PICK" (the picked
// messages lose their last K bytes). PICK is "every=N" (the messages of ticks N, 2N, 3N, ...,
// ticks counted from 1) or "chance=P" or "chance=P/seed=S" (each message with probability P, drawn
// from the seed S, 1 by default, and the tick: the same seed picks the same ticks in every run).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace brannoc::tpl {

// Which of a numbered series (ticks, requests, counted from 1) a fault picks: every Nth when
// `every` is above 0, else each with probability `chance` drawn from `seed` and the number
// (SeededFraction below `chance`).
struct FaultPick {
  std::uint64_t every = 0;
  double chance = 0;
  std::uint64_t seed = 1;

  // Whether number `n` is picked; never for 0.
  bool Selects(std::uint64_t n) const;

  bool operator==(const FaultPick&) const = default;
};

// Reads a PICK text: "every=N" (N at least 1), "chance=P" or "chance=P/seed=S" (P from 0 to 1, a
// decimal such as 0.05; S a whole number). Any other text gives a message saying what is wrong.
std::variant<FaultPick, std::string> ParseFaultPick(std::string_view text);

struct Fault {
  enum class Kind { None, Checksum, Truncate };
  Kind kind = Kind::None;
  // The period N: ticks N, 2N, 3N, ... are faulted; 0 when the fault is picked by chance.
  std::uint64_t every = 0;
  // For Truncate, how many bytes are cut from the end (all of them when the message is shorter).
  std::size_t bytes = 0;
  // When `every` is 0: the probability that a tick is faulted, and the seed it is drawn from.
  double chance = 0;
  std::uint64_t seed = 1;

  FaultPick Pick() const { return {every, chance, seed}; }

  // Whether the message of `tick` (counted from 1) is faulted. Never for tick 0 or kind None.
  bool Selects(std::uint64_t tick) const { return kind != Kind::None && Pick().Selects(tick); }

  bool operator==(const Fault&) const = default;
};

// Reads a fault text: "checksum/PICK", "truncate=K/PICK" (K at least 1), or "none" or an empty
// text for no fault. Any other text gives a message saying what is wrong with it.
std::variant<Fault, std::string> ParseFault(std::string_view text);

}  // namespace brannoc::tpl
