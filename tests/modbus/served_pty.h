// A Modbus line served on a pseudo-terminal for real masters: the engine on the pty's master end,
// the master program on its slave path.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <thread>

#include "tests/modbus/modbus_support.h"
#include "tests/support/pty_pair.h"

namespace brannoc::modbus::test {

// Slave 1 a meter with a value of each table, slave 2 three plain registers of 7.
inline constexpr char kTwoSlaves[] = R"(
protocol = "modbus-rtu"
[[slave]]
id = 1
delay = "2ms..8ms"
[[slave.holding]]
address = 0
type = "f32"
source = "ramp:228.0..232.0 step=0.5"
[[slave.holding]]
address = 100
value = 3000
writable = true
min = 0
max = 5000
[[slave.input]]
address = 0
type = "f32"
words = "low-first"
value = 49.5
[[slave.coils]]
address = 0
count = 4
value = true
[[slave]]
id = 2
[[slave.holding]]
address = 0
count = 3
value = 7
)";

// The line served on the pty's master end from a thread, until destroyed: read with poll(), fed
// with the time read, woken for the silence rule, replies written when due.
class ServedPty {
 public:
  explicit ServedPty(std::string_view declaration)
      : line_(MakeLine(declaration)), thread_([this] { Serve(); }) {}
  ~ServedPty() {
    stop_ = true;
    thread_.join();
  }
  const std::string& Path() const { return pty_.SlavePath(); }

 private:
  struct Due {
    Instant at;
    std::string bytes;
  };

  void Serve() {
    std::deque<Due> replies;
    while (!stop_) {
      const Instant now = Clock::now();
      // Sleep until bytes, the silence rule or the next reply, and look at stop_ every 20 ms.
      Instant until = now + std::chrono::milliseconds(20);
      if (const auto wake = line_.WakeAt()) until = std::min(until, *wake);
      if (!replies.empty()) until = std::min(until, replies.front().at);
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      pollfd ready{pty_.Master(), POLLIN, 0};
      const int events = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(wait, 0)));
      std::vector<Exchange> exchanges;
      char bytes[512];
      if (events > 0 && (ready.revents & POLLIN)) {
        const ssize_t n = ::read(pty_.Master(), bytes, sizeof bytes);
        if (n > 0) exchanges = line_.Feed({bytes, static_cast<std::size_t>(n)}, Clock::now());
      } else {
        exchanges = line_.Wake(Clock::now());
      }
      for (Exchange& e : exchanges)
        if (!e.reply.empty()) replies.push_back({e.SendAt(), std::move(e.reply)});
      while (!replies.empty() && replies.front().at <= Clock::now()) {
        const std::string& reply = replies.front().bytes;
        EXPECT_EQ(::write(pty_.Master(), reply.data(), reply.size()),
                  static_cast<ssize_t>(reply.size()));
        replies.pop_front();
      }
    }
  }

  brannoc::test::PtyPair pty_;
  ModbusLine line_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace brannoc::modbus::test
