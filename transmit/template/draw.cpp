/*
 * Turns a seed and a draw number into a result by mixing them afresh on every call, so no state is
 * kept and draws may be made in any order.
 */
#include "transmit/template/draw.h"

namespace brannoc::tpl {

namespace {

// SplitMix64's output function.
std::uint64_t Mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  return z ^ (z >> 31);
}

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15;

}  // namespace

std::uint64_t SeededBelow(std::uint64_t seed, std::uint64_t n, std::uint64_t count) {
  // The highest draw to accept: for count 10 it is 2^64 - 7, leaving 2^64 - 6 values, a multiple
  // of 10.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % count + 1) % count;
  std::uint64_t state = Mix(seed) ^ n;
  for (;;) {
    state += kGolden;
    const std::uint64_t draw = Mix(state);
    if (draw <= limit) return draw % count;
  }
}

bool SeededChance(double probability, std::uint64_t seed, std::uint64_t n) {
  // Written negated so that NaN gives false too.
  if (!(probability > 0)) return false;
  if (probability >= 1) return true;
  // 2^64 × probability is below 2^64 here, so the conversion is exact in range.
  const auto threshold = static_cast<std::uint64_t>(probability * 18446744073709551616.0);
  return Mix((Mix(seed) ^ n) + kGolden) < threshold;
}

}  // namespace brannoc::tpl
