// Ending a run from outside: Ctrl-C, SIGTERM from a service manager, the console closing.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>

namespace brannoc::cli {

// Turns the first SIGINT or SIGTERM (on Windows: Ctrl-C, Ctrl-Break, the console closing) into a
// stop request for every line of the run, and the second into an abandon request, which also ends
// the writes in flight. One per process, made before any other thread starts: on POSIX systems it
// blocks both signals in the calling thread, which every thread started later inherits, and waits
// for them on a thread of its own, so that no signal interrupts a line's system calls and no
// handler runs in an arbitrary thread. The signals stay blocked after it is gone: a late one has
// nothing left to stop.
class SignalStop {
 public:
  // What SIGHUP (POSIX only: the terminal closing, or a reload asked for) does to the run.
  enum class HangUp {
    kDefault,  // keeps the system's default: it ends the process at once
    kReloads,  // blocked and waited for too, and counted as a reload request
    kStops,    // blocked and waited for too, and taken as SIGTERM is: a process whose terminal
               // closes ends in order, removing what it made
  };
  explicit SignalStop(HangUp hangUp = HangUp::kDefault);
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  std::stop_token StopToken() const { return stop_.get_token(); }
  std::stop_token AbandonToken() const { return abandon_.get_token(); }
  // How many reload requests (SIGHUP) have come so far; whoever reloads polls it.
  unsigned Reloads() const { return reloads_; }

  // For the signal's waiter or handler: the first signal stops, the ones after it abandon.
  void Signalled() {
    if (signals_++ == 0)
      stop_.request_stop();
    else
      abandon_.request_stop();
  }

 private:
  std::stop_source stop_;
  std::stop_source abandon_;
  std::atomic<int> signals_{0};
  std::atomic<unsigned> reloads_{0};
  // What waits for the signals, as each system has it.
  struct Waiter;
  std::unique_ptr<Waiter> waiter_;
};

// Makes a write to a pipe whose reader has gone fail with EPIPE, as a write to a full disk fails,
// instead of killing the process with SIGPIPE: a run then ends in order and releases its ports.
// Nothing to do on Windows, which has no such signal.
void IgnoreBrokenPipes();

}  // namespace brannoc::cli
