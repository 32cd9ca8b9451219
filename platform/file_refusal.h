// The one style the program refuses what a file holds in: "rig.toml:12: why.".
#pragma once

#include <cstdint>
#include <string>

#include "platform/sysutils.h"

namespace brannoc {

// "rig.toml:12: why.", or "rig.toml: why." for line 0 (the whole file); the full stop as
// WithFullStop adds it.
inline std::string FileRefusal(const std::string& path, std::uint64_t line,
                               const std::string& why) {
  return path + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + WithFullStop(why);
}

}  // namespace brannoc
