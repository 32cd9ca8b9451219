// brannoc-cli answer with a Modbus declaration, run as a user runs it: a frame that cannot carry
// RTU is refused before the line starts, with the reason.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/program_run.h"
#include "tests/support/pty_pair.h"

namespace brannoc::test {
namespace {

using namespace std::chrono_literals;

const std::string kProgram = BRANNOC_CLI_PROGRAM;
const std::string kMeter = BRANNOC_EXAMPLES_DIR "/modbus/energy-meter.toml";

TEST(AnswerModbusProgramTest, AFrameOfFewerThan8DataBitsIsRefusedWithTheReason) {
  const PtyPair pty;
  for (const char* frame : {"7E1", "5N1", "7N2"}) {
    ProgramRun run(kProgram,
                   {"answer", "--port", pty.SlavePath(), "--frame", frame, "--rules", kMeter});
    const ProgramRun::Result result = run.Finish(10s);
    EXPECT_EQ(result.exitStatus, 2) << frame;
    EXPECT_NE(result.err.find(std::string("--frame ") + frame + ": a Modbus line (" + kMeter +
                              ") needs 8 data bits, not " + frame[0]),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.out, "") << frame;
  }
}

}  // namespace
}  // namespace brannoc::test
