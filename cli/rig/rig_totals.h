// The ticks of every line of a rig added up, for its pulse.
#pragma once

#include <atomic>
#include <cstdint>

#include "cli/running/line_runner.h"

namespace brannoc::cli {

// The ticks of every line of a rig, reloads and all, as CountResult counts them. Count may be
// called from every line's thread at once, Now from any thread.
struct RigTotals {
  std::atomic<std::uint64_t> ticks{0}, sent{0}, skipped{0}, failed{0}, reopened{0};

  // Adds the tick `record` of any line.
  void Count(const TickRecord& record) {
    ++ticks;
    CountResult(*this, record.outcome.result);
    if (record.outcome.reopenedAfter) ++reopened;
  }
  // The counts so far.
  LineCounts Now() const {
    return {ticks.load(), sent.load(), skipped.load(), failed.load(), reopened.load()};
  }
};

}  // namespace brannoc::cli
