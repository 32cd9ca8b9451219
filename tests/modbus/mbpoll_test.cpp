// A real master, not ours: mbpoll (Debian) reads and writes the slaves over a pseudo-terminal,
// the engine fed from the pty's master end the way a line reads a port. Pseudo-terminals keep 8N1
// whatever is asked, so the master runs at parity none.
#include <unistd.h>

#include "tests/modbus/served_pty.h"
#include "tests/support/program_run.h"

namespace brannoc::modbus {
namespace {

using brannoc::test::ProgramRun;
using test::kTwoSlaves;
using test::ServedPty;

constexpr char kMbpoll[] = "/usr/bin/mbpoll";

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

  ServedPty served{kTwoSlaves};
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
