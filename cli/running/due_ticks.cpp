/*
 * Hands out a schedule's ticks one by one, either computed from the interval or read forward from
 * a capture file. Next applies the schedule's end to both kinds, and SkipLate calls Next
 * repeatedly to pass over late rounds. A replay keeps its place in the open file and the round
 * count, not in k, so Next has to be called once per tick, in order.
 */
#include "cli/running/due_ticks.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/file_head.h"

namespace brannoc::cli {

using std::chrono::nanoseconds;

std::optional<DueTick> DueTicks::Next(std::uint64_t k) {
  std::optional<DueTick> next =
      schedule_.replay
          ? NextRecorded()
          : DueTick{static_cast<std::int64_t>(k) * nanoseconds(schedule_.interval), std::nullopt};
  // The length is exclusive: at an interval of 100 ms and a length of 300 ms, ticks go out at 0,
  // 100 and 200 ms.
  if (!next || (schedule_.count && k >= *schedule_.count) ||
      (schedule_.length && next->due >= *schedule_.length))
    return std::nullopt;
  return next;
}

std::optional<DueTick> DueTicks::SkipLate(
    std::uint64_t& k, std::optional<DueTick> next, std::chrono::steady_clock::time_point start,
    std::chrono::steady_clock::time_point finished, const std::stop_token& ended,
    const std::function<void(std::uint64_t, const DueTick&)>& skipped) {
  const bool skipsLateRounds = !schedule_.replay || schedule_.replay->loop;
  for (bool skipping = false; next && skipsLateRounds && !ended.stop_requested();
       next = Next(++k)) {
    // Only a round's first tick decides; the rest of the round follows it. At 100 ms intervals, a
    // tick that finished at 520 ms skips those due at 400 and 500, and the one at 600 is returned.
    if (next->opensRound) skipping = start + next->due <= finished;
    if (!skipping) break;
    skipped(k, *next);
  }
  return next;
}

// The next message of the capture, read from the file as the line goes, in rounds with a loop.
std::optional<DueTick> DueTicks::NextRecorded() {
  const Replay& replay = *schedule_.replay;
  // A last offset of 900 ms and a gap of 100 ms at speed 2 make a round of 500 ms.
  const double round = std::max(
      static_cast<double>((replay.facts.lastOffset + replay.facts.loopGap).count()) / replay.speed,
      static_cast<double>(nanoseconds(Replay::kShortestRound).count()));
  for (;;) {
    if (!reader_) {
      if (auto refused = CaptureFileRefusal(replay.path)) return Fail(*refused);
      file_.open(FilePath(replay.path), std::ios::binary);
      if (!file_) return Fail(CaptureError{0, "cannot read the capture"});
      reader_.emplace(file_);
      messagesThisRound_ = 0;
    }
    auto next = reader_->Next();
    if (auto* message = std::get_if<CapturedMessage>(&next)) {
      ++messagesThisRound_;
      const double scaled = static_cast<double>(rounds_) * round +
                            static_cast<double>(message->offset.count()) / replay.speed;
      // Clamped far from the clock's limit: a hundred years' capture at the slowest speed.
      const double due = std::min(scaled, 0x1p62);
      return DueTick{nanoseconds(std::llround(due)), std::move(message->bytes),
                     replay.loop && messagesThisRound_ == 1};
    }
    if (auto* error = std::get_if<CaptureError>(&next)) return Fail(*error);
    // Without this a looping replay of an empty capture would reopen the file forever.
    if (messagesThisRound_ == 0) return Fail(CaptureError{0, "the capture holds no message"});
    if (!replay.loop) return std::nullopt;
    reader_.reset();
    file_.close();
    ++rounds_;
  }
}

std::optional<DueTick> DueTicks::Fail(const CaptureError& error) {
  failure_ = DescribeCaptureError(schedule_.replay->path, error);
  return std::nullopt;
}

}  // namespace brannoc::cli
