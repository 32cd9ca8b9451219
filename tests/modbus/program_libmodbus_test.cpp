// The program as a control system meets it: `brannoc-cli answer` serves two slaves on one
// pseudo-terminal, and a C master (libmodbus, Debian) with the usual 500 ms time-outs polls both,
// reading a value of every type, and must see each value as declared in every poll.
#include <modbus.h>
#include <signal.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>

#include "tests/support/program_run.h"
#include "tests/support/pty_pair.h"

namespace brannoc::modbus {
namespace {

using brannoc::test::ProgramRun;

// A meter with a value of each register type in one block (read with one request) and four coils,
// and a drive beside it with plain registers, input registers and discrete inputs. The ids are
// not 1 and 2, so that a reply with a swapped or default id shows.
constexpr char kMeterAndDrive[] = R"(protocol = "modbus-rtu"

[[slave]]
id = 17
delay = "1ms..3ms"
[[slave.holding]]
address = 0
value = 3000
[[slave.holding]]
address = 1
type = "i16"
value = -1234
[[slave.holding]]
address = 2
type = "u32"
value = 4000000000
[[slave.holding]]
address = 4
type = "i32"
value = -98765
[[slave.holding]]
address = 6
type = "f32"
value = 230.25
[[slave.holding]]
address = 8
type = "f32"
words = "low-first"
value = -49.5
[[slave.holding]]
address = 10
type = "u64"
value = 81985529216486895
[[slave.holding]]
address = 14
type = "i64"
value = -1234567890123456789
[[slave.holding]]
address = 18
type = "f64"
value = 6.02214076e23
[[slave.coils]]
address = 0
count = 3
value = true
[[slave.coils]]
address = 3
value = false

[[slave]]
id = 42
[[slave.holding]]
address = 0
count = 3
value = 7
[[slave.input]]
address = 100
type = "f32"
words = "low-first"
value = 1500.5
[[slave.input]]
address = 102
type = "i16"
value = -300
[[slave.discrete]]
address = 0
value = true
[[slave.discrete]]
address = 1
value = false
)";

constexpr int kMeter = 17;
constexpr int kDrive = 42;
constexpr int kRounds = 1000;
constexpr int kRequestsPerRound = 4;

std::uint64_t Words(const std::uint16_t* registers, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 16 | registers[i];
  return value;
}

// What one poll of the meter's registers must read: each value against its declaration.
bool MeterAsDeclared(const std::uint16_t* r) {
  double f64 = 0;
  const std::uint64_t f64Bits = Words(r + 18, 4);
  std::memcpy(&f64, &f64Bits, sizeof f64);
  return r[0] == 3000 && static_cast<std::int16_t>(r[1]) == -1234 &&
         Words(r + 2, 2) == 4000000000U && static_cast<std::int32_t>(Words(r + 4, 2)) == -98765 &&
         modbus_get_float_abcd(r + 6) == 230.25F && modbus_get_float_cdab(r + 8) == -49.5F &&
         Words(r + 10, 4) == 0x0123456789ABCDEFULL &&
         static_cast<std::int64_t>(Words(r + 14, 4)) == -1234567890123456789LL &&
         f64 == 6.02214076e23;
}

// One request of a round: the slave, what it reads, and whether what it read is as declared.
struct Poll {
  int slave;
  const char* what;
  int count;  // the registers or bits a whole reply holds
  std::function<int()> read;
  std::function<bool()> asDeclared;
};

class ProgramServed : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(folder.File("meter-and-drive.toml")) << kMeterAndDrive;
    master = modbus_new_rtu(pty.SlavePath().c_str(), 19200, 'E', 8, 1);
    ASSERT_NE(master, nullptr);
    // The program holds the pty's slave path; its master end has no path to open. libmodbus is
    // handed that end instead of opening a device: a pty keeps no baud rate or parity, so
    // modbus_connect's line settings would change nothing on it.
    ASSERT_EQ(modbus_set_socket(master, pty.Master()), 0);
  }
  void TearDown() override {
    // modbus_free leaves the socket open; modbus_close would apply settings saved by a
    // modbus_connect that never ran. The pair closes its end.
    if (master) modbus_free(master);
  }

  brannoc::test::TempDir folder;
  brannoc::test::PtyPair pty;
  modbus_t* master = nullptr;
};

TEST_F(ProgramServed, LibmodbusPollsTwoSlavesAThousandTimesEachValueAsDeclared) {
  ProgramRun run(BRANNOC_CLI_PROGRAM, {"answer", "--port", pty.SlavePath(), "--rules",
                                       folder.File("meter-and-drive.toml"), "--baud", "19200",
                                       "--frame", "8E1", "--json"});
  // Its output is read as it comes: a pipe nobody reads would stop the line when it fills.
  std::jthread reader([&run](const std::stop_token& stop) {
    while (!stop.stop_requested() && run.ReadFor(std::chrono::milliseconds(50))) {
    }
  });

  // The program opens its port a moment after it starts; a request written before then waits in
  // the pty, so the first poll is given all that time.
  modbus_set_response_timeout(master, 10, 0);
  modbus_set_slave(master, kDrive);
  std::uint16_t sevens[3] = {};
  ASSERT_EQ(modbus_read_registers(master, 0, 3, sevens), 3) << modbus_strerror(errno);
  modbus_set_response_timeout(master, 0, 500'000);

  // Each round reads the meter's block and the drive's registers and inputs, then one slave's bits.
  std::uint16_t registers[22] = {};
  std::uint8_t bits[4] = {};
  const Poll polls[] = {
      {kMeter, "meter FC 3", 22, [&] { return modbus_read_registers(master, 0, 22, registers); },
       [&] { return MeterAsDeclared(registers); }},
      {kDrive, "drive FC 3", 3, [&] { return modbus_read_registers(master, 0, 3, registers); },
       [&] { return registers[0] == 7 && registers[1] == 7 && registers[2] == 7; }},
      {kDrive, "drive FC 4", 3,
       [&] { return modbus_read_input_registers(master, 100, 3, registers); },
       [&] {
         return modbus_get_float_cdab(registers) == 1500.5F &&
                static_cast<std::int16_t>(registers[2]) == -300;
       }},
      {kMeter, "meter FC 1", 4, [&] { return modbus_read_bits(master, 0, 4, bits); },
       [&] { return bits[0] == 1 && bits[1] == 1 && bits[2] == 1 && bits[3] == 0; }},
      {kDrive, "drive FC 2", 2, [&] { return modbus_read_input_bits(master, 0, 2, bits); },
       [&] { return bits[0] == 1 && bits[1] == 0; }},
  };
  int timeouts = 0;
  int wrong = 0;
  std::string firstWrong;
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < std::size(polls); ++i) {
      // The meter's coils in even rounds, the drive's inputs in odd ones.
      const bool meterBits = round % 2 == 0;
      if ((i == 3 && !meterBits) || (i == 4 && meterBits)) continue;
      const Poll& poll = polls[i];
      std::memset(registers, 0, sizeof registers);
      std::memset(bits, 0, sizeof bits);
      modbus_set_slave(master, poll.slave);
      const int got = poll.read();
      const int error = errno;
      if (got == -1 && error == ETIMEDOUT) {
        ++timeouts;
      } else if (got != poll.count || !poll.asDeclared()) {
        if (wrong++ == 0)
          firstWrong = "round " + std::to_string(round) + ", " + poll.what + ": " +
                       (got < 0 ? std::string(modbus_strerror(error)) : "not as declared");
      }
    }
  }
  EXPECT_EQ(timeouts, 0);
  EXPECT_EQ(wrong, 0) << firstWrong;

  reader.request_stop();
  reader.join();
  run.Signal(SIGINT);
  const ProgramRun::Result result = run.Finish(std::chrono::seconds(30));
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  ASSERT_GT(result.out.size(), 2U) << result.err;
  // The program's own account: every request answered and its reply written, nothing else on
  // the line.
  const std::string last = result.out.substr(result.out.rfind('\n', result.out.size() - 2) + 1);
  const nlohmann::json summary = nlohmann::json::parse(last).at("summary");
  const int served = kRounds * kRequestsPerRound + 1;
  EXPECT_EQ(summary.at("replied"), served) << last;
  EXPECT_EQ(summary.at("reply_failures"), 0) << last;
  EXPECT_EQ(summary.at("read_failures"), 0) << last;
  for (const auto& [outcome, count] : summary.at("outcomes").items())
    EXPECT_EQ(count, outcome == "answered" ? served : 0) << outcome;
}

}  // namespace
}  // namespace brannoc::modbus
