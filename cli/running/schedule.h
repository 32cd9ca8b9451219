// When a line's ticks fall due: on an interval, or at the offsets of a capture sent again. What
// a line's runner, its due ticks and the plans that make them all speak of.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/replay/capture.h"

namespace brannoc::cli {

// A capture sent again in place of a line's own message: tick k sends the capture's k-th message
// (from 0) at its recorded offset from the first, divided by `speed`.
struct Replay {
  // The speeds a replay may go at.
  static constexpr double kSlowest = 0.1;
  static constexpr double kFastest = 100.0;
  // The shortest a looping round takes, after the speed: a capture whose round is shorter (one
  // message with a gap of 0) is paced to one round per kShortestRound instead of sending as fast as
  // the port takes bytes.
  static constexpr std::chrono::milliseconds kShortestRound{1};

  std::string path;
  double speed = 1.0;  // 2: the gaps take half as long; kSlowest to kFastest
  // After the last message the first comes again, facts.loopGap after it: each round takes the
  // last offset and the loop gap (at least kShortestRound). Without it the line ends after the
  // last message.
  bool loop = false;
  CaptureFacts facts;  // what CheckCaptureFile found: the file is read again as the line runs

  // The same capture, sent the same way: its path decides, as the file is read again anyway.
  bool operator==(const Replay& other) const {
    return path == other.path && speed == other.speed && loop == other.loop;
  }
};

// When a line's ticks fall due: the first at `start`, then one every `interval`, each at an
// absolute time on the monotonic clock so that no drift builds up. The line ends once `count`
// ticks have fallen due, or at `start + length` by the clock (a tick due then or later does not
// come, nor does one that would begin then or later), whichever is first; with neither it runs
// until it is stopped.
struct Schedule {
  std::chrono::milliseconds interval{1000};  // more than zero; unused with a replay
  std::optional<std::uint64_t> count;
  std::optional<std::chrono::nanoseconds> length;
  // When the first tick falls due; nullopt: when Run is called. Lines given the same start keep
  // in step.
  std::optional<std::chrono::steady_clock::time_point> start;
  // With a replay the ticks fall due at the capture's offsets instead, each on the same clock; a
  // message due while the one before is still going out goes out as soon as that one ends, never
  // skipped, so that every message of a round arrives in its order. With a loop, a round whose
  // first message falls due while a message is still going out is skipped whole, each of its
  // messages as a skipped tick, as late ticks on an interval are: a line slower than its capture
  // keeps to the clock instead of falling further behind each round. The line ends at the
  // capture's end (without a loop) too.
  std::optional<Replay> replay;
};

}  // namespace brannoc::cli
