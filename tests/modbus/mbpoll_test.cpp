// A real master, not ours: mbpoll (Debian) reads and writes the slaves over a pseudo-terminal,
// the engine fed from the pty's master end the way a line reads a port. Pseudo-terminals keep 8N1
// whatever is asked, so the master runs at parity none.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <thread>

#include "tests/modbus/modbus_support.h"
#include "tests/support/program_run.h"
#include "tests/support/pty_pair.h"

namespace brannoc::modbus {
namespace {

using namespace test;
using brannoc::test::ProgramRun;
using brannoc::test::PtyPair;

constexpr char kMbpoll[] = "/usr/bin/mbpoll";

constexpr char kMeters[] = R"(
protocol = "modbus-rtu"
[[slave]]
id = 1
delay_ms = "2..8"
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

// The line served on the pty's master end from a thread, until destroyed.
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

  PtyPair pty_;
  ModbusLine line_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Mbpoll : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kMbpoll, X_OK) != 0) GTEST_SKIP() << "mbpoll is not installed";
  }

  // mbpoll's output for one poll with `options` (slave id, table, reference, count, values).
  std::string Poll(std::vector<std::string> options) {
    std::vector<std::string> arguments{"-m", "rtu", "-b", "19200", "-P", "none", "-1", "-o", "1"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    // The device stands before any values to write.
    auto values = std::find(arguments.begin(), arguments.end(), "--");
    if (values != arguments.end()) {
      *values = served.Path();
    } else {
      arguments.push_back(served.Path());
    }
    ProgramRun run(kMbpoll, arguments);
    const ProgramRun::Result result = run.Finish();
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    return result.out;
  }

  ServedPty served{kMeters};
};

TEST_F(Mbpoll, ReadsHoldingAndInputRegistersAndCoils) {
  EXPECT_NE(Poll({"-a", "1", "-t", "4", "-r", "101", "-c", "1"}).find("[101]: \t3000"),
            std::string::npos);
  // mbpoll takes low word first unless told -B.
  EXPECT_NE(Poll({"-a", "1", "-t", "3:float", "-r", "1", "-c", "1"}).find("[1]: \t49.5"),
            std::string::npos);
  const std::string voltage = Poll({"-a", "1", "-t", "4:float", "-B", "-r", "1", "-c", "1"});
  EXPECT_NE(voltage.find("[1]: \t2"), std::string::npos) << voltage;
  EXPECT_NE(Poll({"-a", "1", "-t", "0", "-r", "1", "-c", "4"}).find("[4]: \t1"), std::string::npos);
}

TEST_F(Mbpoll, WritesARegisterAndReadsItBack) {
  Poll({"-a", "1", "-t", "4", "-r", "101", "--", "4321"});
  EXPECT_NE(Poll({"-a", "1", "-t", "4", "-r", "101", "-c", "1"}).find("[101]: \t4321"),
            std::string::npos);
}

TEST_F(Mbpoll, PollsTwoSlavesOnOneLine) {
  for (int round = 0; round < 5; ++round) {
    EXPECT_NE(Poll({"-a", "2", "-t", "4", "-r", "1", "-c", "3"}).find("[3]: \t7"),
              std::string::npos);
    EXPECT_NE(Poll({"-a", "1", "-t", "4", "-r", "101", "-c", "1"}).find("[101]: \t"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace brannoc::modbus
