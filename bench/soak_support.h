// What the soaks share: the far ends drained by a thread that counts every byte, and the process's
// resident memory.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transmit/template/message_size.h"

namespace brannoc::bench {

// The whole numbers on a soak's command line, each at least 1, in place of `defaults` from the
// first on; an empty result after printing "usage: PROGRAM USAGE" when one is not.
inline std::vector<long> Arguments(int argc, char** argv, std::vector<long> defaults,
                                   const char* usage) {
  for (std::size_t i = 0; i < defaults.size(); ++i) {
    if (static_cast<int>(i) + 1 < argc) defaults[i] = std::strtol(argv[i + 1], nullptr, 10);
    if (defaults[i] < 1) {
      std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
      return {};
    }
  }
  return defaults;
}

// Writes a file of the longest message there is (MaxMessageSize bytes of a pattern) at `path`.
inline void WriteLongestMessageFile(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < MaxMessageSize; ++i) out.put(static_cast<char>(i * 7));
}

// The resident set in kilobytes, from /proc/self/status; -1 when it cannot be read.
inline long ResidentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Reads the masters of pseudo-terminal pairs as fast as bytes come and counts each one's bytes,
// from construction until destruction.
class Drain {
 public:
  explicit Drain(std::vector<int> masters)
      : masters_(std::move(masters)),
        received_(std::make_unique<std::atomic<std::uint64_t>[]>(masters_.size())),
        reader_([this] { Run(); }) {}
  ~Drain() {
    stop_ = true;
    reader_.join();
  }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  // The bytes master `i` has received so far.
  std::uint64_t Received(std::size_t i) const { return received_[i]; }
  // The bytes all of them have received.
  std::uint64_t Total() const {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < masters_.size(); ++i) total += received_[i];
    return total;
  }

 private:
  void Run() {
    std::vector<pollfd> fds;
    for (const int master : masters_) fds.push_back({master, POLLIN, 0});
    char chunk[4096];
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
        if (n > 0) received_[i] += static_cast<std::uint64_t>(n);
      }
    }
  }

  std::vector<int> masters_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> received_;
  std::atomic<bool> stop_{false};
  std::thread reader_;  // last: starts once the counters are there
};

}  // namespace brannoc::bench
