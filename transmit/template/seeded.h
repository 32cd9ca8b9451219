// Seeded draws that depend only on a seed and an index (a tick, a request's number), never on the
// machine or on earlier draws, so that every run repeats them exactly.
#pragma once

#include <cstdint>

namespace brannoc::tpl {

// SplitMix64's output function.
std::uint64_t SplitMix64(std::uint64_t z);

// A value uniform over 0 .. count - 1 (count at least 1) for draw `n` of `seed`: a SplitMix64
// generator started at SplitMix64(seed) XOR n; each step adds 0x9E3779B97F4A7C15 and outputs
// SplitMix64(state); outputs in the top partial block of 2^64 are thrown away.
std::uint64_t SeededUniform(std::uint64_t seed, std::uint64_t n, std::uint64_t count);

// A fraction in [0, 1) for draw `n` of `seed`: the first output of the same generator, its top 53
// bits over 2^53.
double SeededFraction(std::uint64_t seed, std::uint64_t n);

// Whether number `n` (counted from 1) is one of every, 2 x every, 3 x every, ...; never for n = 0
// or every = 0.
constexpr bool EveryNth(std::uint64_t every, std::uint64_t n) {
  return every != 0 && n != 0 && n % every == 0;
}

}  // namespace brannoc::tpl
