// What a running line has done so far, for whoever watches it from another thread (the status
// server). The line's own thread keeps the account and now and then publishes a copy of it as an
// immutable value; readers take the latest copy. No lock is ever held across a tick, and a reader
// never makes a tick wait.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/running/answer_runner.h"
#include "cli/running/line_runner.h"
#include "transmit/outcome.h"

namespace brannoc::cli {

// The upper bounds of a histogram's buckets in seconds, in increasing order; one more bucket
// beyond the last takes everything larger.
using BucketBounds = std::array<double, 12>;

// How far a period between tick starts was from the set interval, either way.
inline constexpr BucketBounds kPeriodErrorBounds{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                 0.01,   0.025,   0.05,   0.1,   0.25,   1.0};
// How late a replay's message started against its capture's offset (at the replay's speed).
inline constexpr BucketBounds kLatenessBounds = kPeriodErrorBounds;
// How long an answering line took from a request's last byte to its reply's first byte written.
inline constexpr BucketBounds kTurnaroundBounds{0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025,
                                                0.005,   0.01,   0.025,   0.05,   0.1,   1.0};
// How long a tick took, from its start to its end (open, write, drain, close).
inline constexpr BucketBounds kTickDurationBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                  0.1,   0.25,   0.5,   1.0,  2.5,   10.0};

// Observations counted into buckets, one per bound and one beyond them all.
struct Histogram {
  std::array<std::uint64_t, BucketBounds{}.size() + 1> buckets{};  // not cumulative
  double sum = 0;  // of every observation, in seconds

  // Counts `seconds` into the first bucket whose bound is at least it.
  void Add(double seconds, const BucketBounds& bounds);
  std::uint64_t Count() const;
};

// The last N values pushed, oldest first, in fixed room.
template <class T, std::size_t N>
class Recent {
 public:
  void Push(T value) {
    items_[(first_ + size_) % N] = std::move(value);
    if (size_ < N)
      ++size_;
    else
      first_ = (first_ + 1) % N;
  }
  std::size_t Size() const { return size_; }
  // The i-th oldest, i below Size().
  const T& operator[](std::size_t i) const { return items_[(first_ + i) % N]; }
  // The latest; Size() must be above zero.
  const T& Last() const { return (*this)[size_ - 1]; }

 private:
  std::array<T, N> items_{};
  std::size_t first_ = 0;
  std::size_t size_ = 0;
};

// A line as the status shows it: its name and settings, fixed for the line's life.
struct WatchedLine {
  std::string name;
  std::string port;  // the port's name: "COM1" or the device path
  std::string baud;
  std::string frame;
  std::string message;  // "Dravel", "file flow.bin", "template nmea.tpl", "replay scale.jsonl"
  // What its ticks fall due on: every `interval`, or (nullopt) a replay's capture offsets.
  std::optional<std::chrono::milliseconds> interval{std::chrono::milliseconds(1000)};
  bool ticks = true;       // false: a line that only answers (no interval, no replay, no message)
  std::string rules = {};  // the rules file's name, when the line answers; empty otherwise
  // For a replay: how long it may go without sending before it is failing (ReplayQuietLimit).
  std::chrono::nanoseconds replayQuiet{std::chrono::seconds(3)};
  std::chrono::system_clock::time_point since;  // when it started
};

// The least quiet that makes a replay line failing: a capture of messages close together is not
// failing the moment the machine is slow.
inline constexpr std::chrono::seconds kReplayQuietFloor{3};

// How long a replay of `replay` may go without sending before it is failing: three times the
// longest gap the capture holds (with a loop, the gap between rounds too) at the replay's speed,
// and at least kReplayQuietFloor.
std::chrono::nanoseconds ReplayQuietLimit(const Replay& replay);

// The line `name` with `values`, on `schedule` (its interval, or its replay), started now.
WatchedLine Watched(std::string name, const LineValues& values, const Schedule& schedule);
// The line `name` with `values` that answers by the rules file `rulesFile`, and ticks on `ticks`
// when it has them, started now.
WatchedLine WatchedAnswering(std::string name, const LineValues& values,
                             const std::string& rulesFile, const std::optional<Schedule>& ticks);

// The words an answering line's requests are counted by, as metrics label them.
inline constexpr std::array<const char*, 3> kExchangeOutcomeNames{"replied", "silent", "unmatched"};
static_assert(static_cast<std::size_t>(answer::Exchange::Outcome::Replied) == 0 &&
              static_cast<std::size_t>(answer::Exchange::Outcome::Silent) == 1 &&
              static_cast<std::size_t>(answer::Exchange::Outcome::Unmatched) == 2);
// Who answered a request, as metrics label it: the rule's name, "error-queue" for the error
// queue's own commands, "" when nobody did.
std::string AnsweredBy(const answer::Exchange& exchange);

// What a line has done, as of its latest publication.
struct LineState {
  static constexpr std::size_t kRecentOutcomes = 20;
  static constexpr std::size_t kRecentPeriods = 60;

  std::array<std::uint64_t, kTickResultCount> results{};  // ticks by TickResult
  std::uint64_t bytesSent = 0;  // every byte a port took, of whole messages or not
  std::optional<std::chrono::system_clock::time_point> lastSent;  // the latest Sent tick's start
  Histogram periodError;                                          // |period - interval|, in seconds
  Histogram tickDuration;                                         // seconds
  Recent<TickOutcome, kRecentOutcomes> recent;
  Recent<float, kRecentPeriods> periodErrors;  // period - interval, in milliseconds
  Histogram lateness;                          // a replay's: started - due, in seconds
  Recent<float, kRecentPeriods> latenesses;    // the same, in milliseconds
  // An answering line's requests by who answered them (AnsweredBy) and outcome.
  std::map<std::string, std::array<std::uint64_t, kExchangeOutcomeNames.size()>> requests;
  // A Modbus line's traffic by function (its name; "" for garbage) and modbus::Outcome.
  std::map<std::string, std::array<std::uint64_t, modbus::kOutcomeCount>> modbusRequests;
  // An answering line's rules whose pattern gave up on a request (too much work), by name.
  std::map<std::string, std::uint64_t> tooComplex;
  Histogram turnaround;             // seconds, of every reply written
  std::uint64_t replyFailures = 0;  // reply writes that failed
  bool portFailing = false;         // its port failed and has not opened again

  // The counts as the summaries give them.
  LineCounts Counts() const;
};

// Whether a line is to be shown as failing at `now`: an answering line's port failed and has not
// opened again, or its latest tick failed, or nothing was sent for three of its intervals, or a
// replay's quiet limit (since it started, when it never sent). A line that only answers is not
// failing for being quiet: it is asked.
bool Failing(const WatchedLine& line, const LineState& state,
             std::chrono::system_clock::time_point now);

// One line's account: written by the line's thread, read by any.
class LineWatch {
 public:
  // Ticks in a row of the same result are published at most this often.
  static constexpr std::chrono::milliseconds kPublishEvery{100};

  explicit LineWatch(WatchedLine line);
  LineWatch(const LineWatch&) = delete;
  LineWatch& operator=(const LineWatch&) = delete;

  const WatchedLine& Line() const { return line_; }

  // On the line's thread, for every tick in order: counts it, and publishes the account when
  // kPublishEvery has passed since the last time or the result differs from the tick before's.
  void Record(const TickRecord& record);
  // On the line's thread, for every exchange of an answering line in order: counts it and
  // publishes the account.
  void Exchange(const ExchangeRecord& record);
  // On the line's thread: the answering line's port failed (true) or opened again (false);
  // published at once.
  void PortFailing(bool failing);
  // On the line's thread: publishes the account as it is (at the line's end).
  void Publish();

  // From any thread: the latest published account (an empty one before the first tick).
  std::shared_ptr<const LineState> State() const { return published_.load(); }

 private:
  // Publishes when kPublishEvery has passed since the last time, or `changed`.
  void PublishSoon(bool changed);

  const WatchedLine line_;
  LineState state_;  // the line's thread only
  std::chrono::steady_clock::time_point publishedAt_{};
  std::atomic<std::shared_ptr<const LineState>> published_;
};

// The lines a status server shows, in the order they started; lines come and go with reloads.
class Watchboard {
 public:
  // A watch for `line`, shown from now on.
  std::shared_ptr<LineWatch> Add(WatchedLine line);
  // Shows `watch` no longer.
  void Remove(const LineWatch* watch);
  // The lines shown now.
  std::vector<std::shared_ptr<const LineWatch>> Lines() const;

  // Counts a command of the control socket by its name and outcome ("ok", "refused",
  // "malformed"), for the metrics.
  void CountControl(const std::string& command, const std::string& outcome);
  // The counts so far, by command and outcome.
  std::map<std::pair<std::string, std::string>, std::uint64_t> ControlCounts() const;

 private:
  mutable std::mutex mutex_;  // held only to change or copy the list, never by a tick
  std::vector<std::shared_ptr<const LineWatch>> lines_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> controls_;
};

}  // namespace brannoc::cli
