// Child processes for tests that need another live process, or the PID of one that has ended.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace brannoc::test {

// A forked child that does what the test asks and then waits, doing nothing, until the object is
// destroyed, which kills and reaps it. Construction returns once the child has done its part.
class WaitingChild {
 public:
  // `prepare` runs in the child before it waits; after a fork only async-signal-safe calls are
  // allowed there (open, dup2, prctl, ...). It returns false to make the child exit with code 1,
  // which fails the construction.
  template <class Prepare>
  explicit WaitingChild(Prepare prepare) {
    int ready[2];
    if (::pipe(ready) != 0) {
      ADD_FAILURE() << "pipe failed, errno " << errno;
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (!prepare()) ::_exit(1);
      const char done = 'r';
      if (::write(ready[1], &done, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char done = 0;
    ssize_t got;
    do got = ::read(ready[0], &done, 1);
    while (got < 0 && errno == EINTR);
    ::close(ready[0]);
    if (pid_ < 0 || got != 1) ADD_FAILURE() << "the child process did not get ready";
  }
  WaitingChild() : WaitingChild([] { return true; }) {}

  ~WaitingChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  WaitingChild(const WaitingChild&) = delete;
  WaitingChild& operator=(const WaitingChild&) = delete;

  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The PID of a child that has exited and been reaped: a process that no longer runs. The kernel
// hands out PIDs in rising order up to pid_max before it reuses one, so it stays free for the
// short time a test needs it.
inline pid_t ReapedPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace brannoc::test
