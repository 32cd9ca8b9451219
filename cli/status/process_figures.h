// The figures every monitored program gives about itself: processor time, memory, descriptors and
// when it started, read from the system at the moment they are asked for.
#pragma once

#include <cstdint>
#include <optional>

namespace brannoc::cli {

struct ProcessFigures {
  double cpuSeconds = 0;  // user and system time of every thread so far
  std::uint64_t residentBytes = 0;
  std::uint64_t virtualBytes = 0;
  std::uint64_t openDescriptors = 0;
  std::uint64_t maxDescriptors = 0;  // the soft limit
  double startTime = 0;              // seconds since 1970-01-01 00:00:00 UTC
};

// This process's figures now; nullopt where the system does not tell.
std::optional<ProcessFigures> ReadProcessFigures();

}  // namespace brannoc::cli
