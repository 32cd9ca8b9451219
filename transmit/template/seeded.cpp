/*
 * Turns a seed and an index into repeatable draws through SplitMix64, keeping no state between
 * calls.
 */
#include "transmit/template/seeded.h"

namespace brannoc::tpl {

namespace {
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15;
}

std::uint64_t SplitMix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  return z ^ (z >> 31);
}

std::uint64_t SeededUniform(std::uint64_t seed, std::uint64_t n, std::uint64_t count) {
  // For count 10, 2^64 % 10 is 6, so the top 6 outputs are redrawn; for 16 the outer % gives 0.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % count + 1) % count;
  std::uint64_t state = SplitMix64(seed) ^ n;
  for (;;) {
    state += kGolden;
    const std::uint64_t draw = SplitMix64(state);
    if (draw <= limit) return draw % count;
  }
}

double SeededFraction(std::uint64_t seed, std::uint64_t n) {
  const std::uint64_t draw = SplitMix64((SplitMix64(seed) ^ n) + kGolden);
  return static_cast<double>(draw >> 11) * 0x1p-53;
}

}  // namespace brannoc::tpl
