// The ticks of a line's schedule in the order they fall due: every interval, or a capture's
// messages at their offsets (read from the file as the line goes), up to the schedule's end; and
// the rule for the ticks that fell due while the one before was still going out. A line that only
// ticks and one that answers beside its ticks both take their ticks from here.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "cli/running/schedule.h"

namespace brannoc::cli {

// A tick as the schedule gives it: when it falls due from the start, and the message it sends when
// that is given (a replay's) rather than built from the settings.
struct DueTick {
  std::chrono::nanoseconds due{0};
  std::optional<std::string> message;
  // Whether it begins a round that is skipped whole when it is late: every tick on an interval, a
  // looping replay's first message of each round, no message of a replay without a loop.
  bool opensRound = true;
};

class DueTicks {
 public:
  // `schedule` must outlive this.
  explicit DueTicks(const Schedule& schedule) : schedule_(schedule) {}

  // Tick k, asked for with k counting up from 0; nullopt once the schedule has ended.
  std::optional<DueTick> Next(std::uint64_t k);

  // After a tick ended at `finished`, with `next` (tick k) the one after it: the rounds that fell
  // due by then are skipped in their order, each of their ticks handed to `skipped` with its
  // index. Returns the first tick not skipped (k is then its index), or nullopt at the schedule's
  // end. A replay without a loop skips nothing: every message of it goes out, late or not.
  std::optional<DueTick> SkipLate(
      std::uint64_t& k, std::optional<DueTick> next, std::chrono::steady_clock::time_point start,
      std::chrono::steady_clock::time_point finished, const std::stop_token& ended,
      const std::function<void(std::uint64_t, const DueTick&)>& skipped);

  // Why the schedule ended early; empty when it did not.
  const std::string& Failure() const { return failure_; }

 private:
  std::optional<DueTick> NextRecorded();
  std::optional<DueTick> Fail(const CaptureError& error);

  const Schedule& schedule_;
  std::ifstream file_;
  std::optional<CaptureReader> reader_;  // over file_, in the round being sent
  std::uint64_t rounds_ = 0;             // whole rounds sent before this one
  std::uint64_t messagesThisRound_ = 0;
  std::string failure_;
};

}  // namespace brannoc::cli
