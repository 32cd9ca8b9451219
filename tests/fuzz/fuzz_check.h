// What every fuzz target shares: a property check that stops the run with the failing input saved.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace brannoc::fuzz {

// Stops the run when `holds` is false, naming the broken property; libFuzzer then writes the input
// that broke it as a crash file.
inline void Require(bool holds, std::string_view property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(property.size()),
               property.data());
  std::abort();
}

}  // namespace brannoc::fuzz
