// Deliberate faults in sent messages, to test how the far end handles bad ones. Written as
// "checksum/every=N" (every Nth message carries wrong checksums) or "truncate=K/every=N" (every
// Nth message loses its last K bytes). The faulted messages are those of ticks N, 2N, 3N, ...,
// ticks counted from 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "transmit/template/draw.h"

namespace brannoc::tpl {

struct Fault {
  enum class Kind { None, Checksum, Truncate };
  Kind kind = Kind::None;
  // The period N: ticks N, 2N, 3N, ... are faulted. At least 1 unless kind is None.
  std::uint64_t every = 0;
  // For Truncate, how many bytes are cut from the end (all of them when the message is shorter).
  std::size_t bytes = 0;

  // Whether the message of `tick` (counted from 1) is faulted. Never for tick 0 or kind None.
  bool Selects(std::uint64_t tick) const { return kind != Kind::None && EveryNth(every, tick); }

  bool operator==(const Fault&) const = default;
};

// Reads a fault text: "checksum/every=N", "truncate=K/every=N" (N and K at least 1), or "none" or
// an empty text for no fault. Any other text gives a message saying what is wrong with it.
std::variant<Fault, std::string> ParseFault(std::string_view text);

}  // namespace brannoc::tpl
