// A Modbus line served on a pseudo-terminal for real masters, as the program serves it.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "cli/running/answer_runner.h"
#include "tests/modbus/modbus_support.h"
#include "tests/support/pty_pair.h"
#include "tests/support/system_serial.h"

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

// The line served by the program's own answering line (cli::AnswerRunner, on the system's serial
// API) on one pseudo-terminal, relayed byte for byte to a second whose slave path the master
// opens: the same loop, order and timing as `brannoc-cli answer`, at 19200 8N1.
class ServedPty {
 public:
  explicit ServedPty(std::string_view declaration)
      : values_(Values(line_.SlavePath())),
        runner_(values_, MustParse(declaration), std::nullopt, {}, {}, {},
                brannoc::test::SystemSerial()),
        serving_([this](const std::stop_token& stop) { runner_.Run(stop); }),
        relaying_([this](const std::stop_token& stop) { Relay(stop); }) {
    WaitUntilHeld();
  }
  ~ServedPty() {
    relaying_.request_stop();
    serving_.request_stop();
  }
  const std::string& Path() const { return master_.SlavePath(); }

 private:
  static LineValues Values(const std::string& path) {
    LineValues values = ValuesFor(path);
    values.line.baudRate = 19200;
    return values;
  }

  static void Copy(int from, int to) {
    char bytes[512];
    const ssize_t n = ::read(from, bytes, sizeof bytes);
    if (n > 0) {
      EXPECT_EQ(::write(to, bytes, static_cast<std::size_t>(n)), n);
    }
  }

  // What the master writes goes to the line, and the line's replies to the master.
  void Relay(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd ends[2] = {{line_.Master(), POLLIN, 0}, {master_.Master(), POLLIN, 0}};
      if (::poll(ends, 2, 20) <= 0) continue;
      if (ends[0].revents & POLLIN) Copy(line_.Master(), master_.Master());
      if (ends[1].revents & POLLIN) Copy(master_.Master(), line_.Master());
    }
  }

  // The line opens its port a moment after its thread starts; a master's first request before
  // then would be purged by the open.
  void WaitUntilHeld() const {
    for (int i = 0; i < 500; ++i) {
      int holders = 0;
      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == line_.SlavePath()) ++holders;
      }
      // The pair's own descriptor, and the line's.
      if (holders >= 2) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the answering line never opened " << line_.SlavePath();
  }

  brannoc::test::PtyPair line_;
  brannoc::test::PtyPair master_;
  LineValues values_;
  cli::AnswerRunner runner_;
  std::jthread serving_;
  std::jthread relaying_;
};

}  // namespace brannoc::modbus::test
