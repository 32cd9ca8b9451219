#include <pthread.h>
#include <signal.h>

#include <thread>

#include "cli/process/signal_stop.h"

namespace brannoc::cli {

// A thread of its own, in sigwait for the blocked signals until the SignalStop goes.
struct SignalStop::Waiter {
  std::atomic<bool> closing{false};
  std::thread thread;
};

namespace {

sigset_t StopSignals(SignalStop::HangUp hangUp) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (hangUp != SignalStop::HangUp::kDefault) sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

SignalStop::SignalStop(HangUp hangUp) {
  const sigset_t set = StopSignals(hangUp);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  waiter_ = std::make_unique<Waiter>();
  waiter_->thread = std::thread([this, set, hangUp] {
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      if (waiter_->closing) return;
      if (signal == SIGHUP && hangUp == HangUp::kReloads)
        ++reloads_;
      else
        Signalled();
    }
  });
}

SignalStop::~SignalStop() {
  waiter_->closing = true;
  // Both signals are blocked everywhere: one sent to the waiter stays pending for it alone and
  // ends its sigwait.
  // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread): it ends the wait, not the thread.
  pthread_kill(waiter_->thread.native_handle(), SIGTERM);
  waiter_->thread.join();
}

void IgnoreBrokenPipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace brannoc::cli
