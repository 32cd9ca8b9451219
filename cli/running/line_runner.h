// One serial line of the command line: its settings, the schedule its ticks fall due on, and the
// loop that sends them. A run of several lines gives each its own LineRunner on its own thread and
// stops them all with one stop source.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "cli/running/period_stats.h"
#include "cli/running/schedule.h"
#include "platform/serial/serial_api.h"
#include "transmit/line_values.h"
#include "transmit/messages.h"
#include "transmit/port_output.h"
#include "transmit/sender_port.h"
#include "transmit/tick.h"

namespace brannoc::cli {

// The line values of the core, by the name the command line's code and tests know them by.
using brannoc::LineValues;

// One tick of a line as it came out.
struct TickRecord {
  std::uint64_t index = 0;          // 0 for the first tick due
  std::chrono::nanoseconds due{0};  // when it fell due, from the schedule's start
  // When it began, from the schedule's start: `due` for a skipped tick.
  std::chrono::nanoseconds started{0};
  // What the tick did. For a skipped tick, startedAt is the wall-clock time it fell due.
  TickOutcome outcome;
  // From its start to its end; zero for a skipped tick.
  std::chrono::nanoseconds duration{0};
  // The period it ended: the time since the start of the tick just before, when both began (the
  // periods WholeRunPeriods summarises); nullopt for the first tick, one after a skip, a skip, and
  // every tick of a replay, which has no interval.
  std::optional<std::chrono::nanoseconds> period = std::nullopt;
  // For a replay's tick: how late it started against its message's scaled offset (started - due).
  std::optional<std::chrono::nanoseconds> lateness = std::nullopt;
};

// The ticks of a line by how they came out. ticks = sent + skipped + failed.
struct LineCounts {
  std::uint64_t ticks = 0;  // fell due
  std::uint64_t sent = 0;
  std::uint64_t skipped = 0;   // fell due while the tick before was still going out
  std::uint64_t failed = 0;    // IsFailure of the result
  std::uint64_t reopened = 0;  // ticks that opened a held port again after a failure closed it

  bool operator==(const LineCounts&) const = default;
};

// How a line's run came out.
struct LineReport {
  LineCounts counts;
  // Between the starts of consecutive ticks that both began (skipped ones break the chain); none
  // for a replay.
  std::optional<PeriodSummary> period;
  bool stopped = false;  // ended by the stop token rather than by the schedule
  // For a replay: how late each tick began against its message's scaled offset, the median, the
  // 95th percentile and the worst.
  std::optional<PeriodSummary> replayLateness;
  // Why the line ended before its schedule did: a capture that no longer reads as it did when it
  // was checked. Empty otherwise.
  std::string failure;
};

// When a line's thread is to wake up by, written by that thread and read by any (a watchdog):
// a thread that misses its wake-up by far is wedged.
class WakeDeadline {
 public:
  // Due now: the thread is to start its work at once.
  WakeDeadline() { By(std::chrono::steady_clock::now()); }
  // The thread sleeps until `time`.
  void By(std::chrono::steady_clock::time_point time) { wakeBy_ = time.time_since_epoch().count(); }
  // The thread is at work (each step bounded by its own time-out) or has ended: it is awake.
  void Busy() { wakeBy_ = kBusy; }
  // Whether the thread is busy, or the time it is to wake up by is less than `grace` ago.
  bool Awake(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds grace) const {
    const std::chrono::steady_clock::rep wakeBy = wakeBy_;
    return wakeBy == kBusy || now - std::chrono::steady_clock::time_point(
                                        std::chrono::steady_clock::duration(wakeBy)) <
                                  grace;
  }

 private:
  static constexpr std::chrono::steady_clock::rep kBusy =
      std::numeric_limits<std::chrono::steady_clock::rep>::max();
  std::atomic<std::chrono::steady_clock::rep> wakeBy_{0};
};

class LineControl;

class LineRunner {
 public:
  // Receives every tick, in the order they fell due, on the line's thread: a tick once it has
  // ended, the ticks skipped behind it right after. Whoever prints for several lines serialises.
  using TickReport = std::function<void(const TickRecord&)>;

  // `values` and `api` must outlive the runner.
  LineRunner(const LineValues& values, Schedule schedule, TickReport report,
             serial::SerialApi& api);
  LineRunner(const LineRunner&) = delete;
  LineRunner& operator=(const LineRunner&) = delete;

  // Sends the schedule's ticks on the calling thread, once per runner. Each tick runs whole
  // (RunTick with the values as they are); a tick that falls due while the one
  // before is still going out is skipped. A port the settings' controls hold stays open from the
  // first tick that opens it until the run ends. A stop request ends the run: a wait at once, a
  // tick in flight once its write ends (each write is bounded by its time-out). `abandon` also ends
  // the write in flight: it is purged and the tick fails as abandoned. Raises nothing of its own.
  LineReport Run(const std::stop_token& stop, const std::stop_token& abandon = {});

  // The counts so far, from any thread.
  LineCounts Counts() const;

  // The schedule's start from now on, for a runner made before its start was known (a rig line
  // held until its gate opens). Called before Run, on the thread that runs it.
  void StartAt(std::chrono::steady_clock::time_point start) { schedule_.start = start; }

  // Lets `control` silence the line while Run goes on: its ticks then pass unsent and unreported.
  // Called before Run.
  void ControlledBy(std::shared_ptr<LineControl> control) { control_ = std::move(control); }

  // Whether the line's thread keeps to its schedule at `now`, from any thread: it is sending a
  // tick (each write is bounded by its time-out, so a far end that stalls ends the tick in time),
  // or the time it is to wake up by (the tick it waits for falling due, the end of reporting a
  // tick, the start of Run after construction) is less than `grace` ago, or its run has ended. A
  // thread that misses its wake-up by more is wedged.
  bool Awake(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds grace) const;

 private:
  // Whether the schedule's length has passed by the clock, for a schedule that began at `start`.
  bool PastLength(std::chrono::steady_clock::time_point start) const;
  // Counts the tick and hands it to the report.
  void Publish(const TickRecord& record);
  // One tick, with the message given or else built from the values.
  TickOutcome Tick(std::optional<std::string> message);

  const LineValues& values_;
  Schedule schedule_;
  TickReport report_;
  SenderState sender_{.sending = true, .buffer = {}};
  SenderPort port_;
  WriteAbort abort_;
  WakeDeadline wake_;
  std::shared_ptr<LineControl> control_;
  // LineCounts' members, readable from any thread while the line runs.
  struct {
    std::atomic<std::uint64_t> ticks{0}, sent{0}, skipped{0}, failed{0}, reopened{0};
  } counts_;
};

// The program's exit status for a line's counts: kSomeFailed when any tick failed, else kAllSent.
int ExitStatusOf(const LineCounts& counts);
// The same for a line's run: kSomeFailed also when the run failed before its schedule ended.
int ExitStatusOf(const LineReport& report);

}  // namespace brannoc::cli
