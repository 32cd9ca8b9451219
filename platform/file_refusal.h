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

// Why a file's text was refused: the line it points at (from 1; 0 when the file could not be read
// or the refusal is about the whole of it) and the reason, with what to write instead where there
// is one. Put into words by FileRefusal, with the file's path, only where it is shown.
struct FileError {
  std::uint32_t line = 0;
  std::string message;

  bool operator==(const FileError&) const = default;
};

inline std::string FileRefusal(const std::string& path, const FileError& error) {
  return FileRefusal(path, error.line, error.message);
}

}  // namespace brannoc
