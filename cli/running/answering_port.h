// The port of a line that answers, as the line's one thread uses it: held for the run, read until
// the thread's next wake-up, written by replies and ticks alike. A read or an open that fails is
// said once; the port is then opened again every kReopenPause until it works, and its return is
// said too. A port that can never work (a file that is no terminal) is said at once instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "cli/running/line_runner.h"
#include "cli/running/tick_wait.h"

namespace brannoc::cli {

// Something an answering line met that is no exchange, and the words for it.
struct LineEvent {
  enum class Kind {
    PortFailed,     // an open or read failed: the port is opened again every kReopenPause
    PortOpenAgain,  // after a failure
    RulesReloaded,
  };
  Kind kind = Kind::PortFailed;
  std::string text;
};

class AnsweringPort {
 public:
  using EventReport = std::function<void(const LineEvent&)>;

  // The longest a read waits before the line looks at its stop token again.
  static constexpr std::chrono::milliseconds kLongestWait{100};
  static constexpr std::chrono::milliseconds kReopenPause{1000};

  // What one read brought.
  struct Arrival {
    std::chrono::steady_clock::time_point at;  // when the read returned
    bool failed = false;  // the read or the open failed; the pause after it is over
    // The port opened but is no serial port and never will be (a regular file): the words for
    // it, with no pause after it. Empty otherwise.
    std::string hopeless;
  };

  // `values` (the port is held whatever its controls say), `wake` (the thread's wake-up deadline,
  // for a watchdog) and `api` must outlive the port. `stop` ends a read's wait (at once, and every
  // read after it reads nothing) and the pause after a failure; `abandon` also ends a write in
  // flight, as a second stop does on a line that ticks.
  AnsweringPort(const LineValues& values, const std::stop_token& stop,
                const std::stop_token& abandon, WakeDeadline& wake, EventReport onEvent,
                serial::SerialApi& api);
  AnsweringPort(const AnsweringPort&) = delete;
  AnsweringPort& operator=(const AnsweringPort&) = delete;

  // Reads into `bytes` (emptied first) until the first bytes arrive, or until `wake` but no
  // longer than kLongestWait, opening the port first when it is not held. Bytes that were found
  // waiting while a write went on (PortWrite::inputSeen) arrived by then, and their Arrival says
  // so rather than when they were read, so that a request is timed when the asker sent it. A
  // wake-up less than a millisecond away is slept to precisely, and only what is there by then is
  // read: a caller that waits for a reply's time asks again with what is left, and writes it on
  // time. A failure is counted, said when it is the first of a run of them, and followed by
  // kReopenPause (cut short by the stop); the bytes of a failed read are none.
  Arrival ReadUntil(std::chrono::steady_clock::time_point wake, std::string& bytes);

  // Writes a reply whole, bounded by its time-out and ended by the stop.
  PortWrite Write(std::string_view reply);

  // One tick of the line's values: their own message, or `message` when one is given (a replay's).
  TickOutcome Tick(SenderState& sender, std::optional<std::string> message);

  // Reads and opens that failed so far.
  std::uint64_t ReadFailures() const { return readFailures_; }
  // Whether the port was ever open and read.
  bool EverOpened() const { return everOpened_; }

  // Gives the port back; the line's wake-up deadline says it is at work (or ended).
  void Close();

 private:
  // Keeps what the latest write found waiting, until it is read.
  void NoteInputSeen();

  const LineValues& values_;
  WakeDeadline& wake_;
  EventReport onEvent_;
  SenderPort port_;
  WriteAbort abort_;
  std::stop_callback<std::function<void()>> onAbandon_;
  // Ends a read's wait at the stop, so that the line ends at once rather than within
  // kLongestWait: a test that ends a run waits for that.
  WriteAbort stopRead_{WriteAbort::Ends::Reads};
  std::stop_callback<std::function<void()>> onStop_;
  DueWait pause_;
  bool failing_ = false;
  bool everOpened_ = false;
  // The far end's bytes found waiting during the latest write, not read yet.
  std::optional<PortWrite::InputSeen> seen_;
  std::uint64_t readFailures_ = 0;
};

// The words of a read (or the open before it) that failed on `portName`: "reading COM1 failed:
// <why> (<advice>); trying again every 1000 ms".
std::string PortFailureWords(const PortRead& read, const std::string& portName);
// The words of a port that opened but can never be read as a serial port: "COM1 is no serial
// port: <why>; nothing to answer on".
std::string HopelessPortWords(const PortRead& read, const std::string& portName);

}  // namespace brannoc::cli
