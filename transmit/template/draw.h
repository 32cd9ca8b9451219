// The decisions that must repeat exactly from run to run: seeded draws (random fields, faults by
// probability, delay ranges) and the every-Nth rule of faults. The same seed and number give the
// same result on every system: SplitMix64 with exact integer arithmetic, no library generator.
#pragma once

#include <cstdint>

namespace brannoc::tpl {

// Uniform over 0..count-1 (count at least 1) for draw number `n` of the stream `seed`: SplitMix64
// started at Mix(seed) XOR n; outputs in the top partial block of 2^64 are thrown away so that
// every value is equally likely. The random field {random:A..B seed=S} prints A + this at tick n.
std::uint64_t SeededBelow(std::uint64_t seed, std::uint64_t n, std::uint64_t count);

// Whether draw number `n` of the stream `seed` falls under `probability` (0 never, 1 or more
// always): the draw's 64 bits taken as a fraction of 2^64.
bool SeededChance(double probability, std::uint64_t seed, std::uint64_t n);

// Whether number `n` (counted from 1) is one of every, 2 × every, 3 × every, ...; never for n = 0
// or every = 0.
constexpr bool EveryNth(std::uint64_t every, std::uint64_t n) {
  return every != 0 && n != 0 && n % every == 0;
}

}  // namespace brannoc::tpl
