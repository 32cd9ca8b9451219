// Counts from outside the program how often a file (a pseudo-terminal's device) is opened, with an
// inotify watch.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace brannoc::test {

class OpenWatch {
 public:
  // Closes are watched too: inotify merges an event into an identical one still unread at the
  // end of its queue, so opens with nothing between them would count as one.
  explicit OpenWatch(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE) < 0)
      ADD_FAILURE() << "cannot watch " << path << ", errno " << errno;
  }
  ~OpenWatch() { ::close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // How many times the file was opened since the watch began.
  int Opens() const {
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(fd_, events, sizeof events)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->mask & IN_OPEN) ++opens_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opens_;
  }
  bool Opened() const { return Opens() > 0; }
  // Waits up to `patience` for the first open.
  bool WaitOpened(std::chrono::milliseconds patience = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!Opened()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
        return Opened();
    }
    return true;
  }

 private:
  int fd_;
  mutable int opens_ = 0;
};

}  // namespace brannoc::test
