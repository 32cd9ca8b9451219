// One line of a rig on a thread of its own, and starting a rig's lines together.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/bench/bench.h"
#include "cli/options/rig_file.h"
#include "cli/rig/rig_printer.h"
#include "cli/rig/rig_totals.h"
#include "cli/rig/start_gate.h"
#include "cli/running/answer_runner.h"
#include "cli/running/line_runner.h"
#include "cli/status/line_watch.h"
#include "platform/serial/serial_api.h"

namespace brannoc::cli {

// What the lines of a rig share: the output, the abandon request, whether any tick failed, the
// totals, and the status server's board (null when nothing listens).
struct RigShared {
  RigPrinter& printer;
  Bench& bench;  // the lines' virtual lines and control; its Api() is the serial calls to use
  std::stop_token abandon;
  std::atomic<bool>& anyFailed;
  RigTotals& totals;
  Watchboard* board;
};

// One line of the rig on a thread of its own, from construction until it is destroyed, which stops
// it after its tick or reply in flight, waits for it to release its port and takes it off the
// board. A line with rules or a Modbus declaration answers what arrives (AnswerRunner), and ticks
// beside that when it has an interval or a replay; any other ticks (LineRunner). Its first tick
// falls due `offset` after `gate` opens; a line stopped before that sends nothing and reports
// nothing.
class RunningLine {
 public:
  // Throws std::system_error when the system gives no thread for it, and Exception when its
  // virtual line cannot be made, leaving nothing behind.
  RunningLine(RigLine config, std::chrono::nanoseconds offset,
              const std::shared_ptr<StartGate>& gate, const RigShared& shared);
  ~RunningLine();
  RunningLine(const RunningLine&) = delete;
  RunningLine& operator=(const RunningLine&) = delete;

  const RigLine& Config() const { return config_; }
  // Whether its run has ended (its schedule, or a stop).
  bool Done() const { return done_; }
  // Hands the line the rules of `changed`, the same line with other rules of the same kind
  // (RigLine::SameButRules): it takes them up at its next wake-up, keeping the state its rules
  // allow. On the rig's thread, as Config is read.
  void TakeRules(RigLine changed);
  // Asks the line to stop after its tick or reply in flight, without waiting for it.
  void RequestStop() { thread_.request_stop(); }
  // LineRunner::Awake (or AnswerRunner's) of the line.
  bool Awake(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds grace) const;

 private:
  // The line's account on the board, when a status server shows it.
  std::shared_ptr<LineWatch> Watch() const;
  // The line's run on its thread, its first tick due at `start`, then its summary.
  void Run(std::chrono::steady_clock::time_point start, const std::stop_token& stop,
           const RigShared& shared);
  // The rules handed over by TakeRules and not yet taken up, taken once.
  std::shared_ptr<const AnswerFile> FreshRules();

  RigLine config_;     // on the line's thread, only its name and values are read
  LineValues values_;  // as the line runs: a virtual line's port is its name's path
  std::mutex freshMutex_;
  std::shared_ptr<const AnswerFile> fresh_;
  Watchboard* board_;
  std::shared_ptr<LineWatch> watch_;
  Bench& bench_;
  std::shared_ptr<const BenchLine> benchLine_;
  std::optional<LineRunner> runner_;
  std::optional<AnswerRunner> answerer_;
  std::atomic<bool> done_{false};
  std::jthread thread_;  // started last, once the rest is there
};

using RunningLines = std::vector<std::unique_ptr<RunningLine>>;

// A line that could not start: the system gave no thread for it, or its virtual line could not be
// made (`why`).
struct StartRefusal {
  std::string name;
  std::error_code error;
  std::string why;
};

// "line "scale-1" cannot start: the system gives no more threads (Resource temporarily
// unavailable)", or what `why` says, the name's control characters escaped.
std::string DescribeStartRefusal(const StartRefusal& refusal);

// Starts `configs`, each on its own thread held at `gate`, appending them to `lines`; returns the
// ones that could not start, in their order. They do not all tick at the same instant: line i of
// n first falls due i/n of its own interval after the gate opens, so that their ticks spread
// evenly over the interval instead of queuing for the processors at once, which would make each
// line's period wander by the time the others take. A line's period is its own either way. A
// replay line has no interval: it starts as the gate opens, its messages at the capture's offsets.
std::vector<StartRefusal> StartLines(std::vector<RigLine> configs, RunningLines& lines,
                                     const std::shared_ptr<StartGate>& gate,
                                     const RigShared& shared);

}  // namespace brannoc::cli
