// A rig as a service: what the service manager hears of it, its journal entries, and `run --check`.
#include "cli/service/rig_service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cli/commands/run_command.h"
#include "cli/process/exit_status.h"
#include "tests/support/open_watch.h"
#include "tests/support/program_run.h"
#include "tests/support/pty_pair.h"
#include "tests/support/system_serial.h"

namespace brannoc::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The built command line program, run as a process of its own by the --check test.
const std::string kProgram = BRANNOC_CLI_PROGRAM;

// The number of lines is fixed at 3 and only sent is set among the totals, which is why the
// expected statuses read 3 lines, 0 failed and 0 skipped.
RigPulse Pulse(RigPhase phase, std::uint64_t sent, bool awake = true) {
  return {.phase = phase, .lines = 3, .totals = {.sent = sent}, .linesAwake = awake};
}

// Each pulse of a rig's life, `after` the one before, and the message it gives ("" for none).
TEST(ServiceReporterTest, TellsPhasesStatusAtAModestRateAndPingsOnlyWhileAwake) {
  struct Step {
    std::chrono::milliseconds after;
    RigPulse pulse;
    // A star stands for the MONOTONIC_USEC number, which differs from run to run.
    std::string told;
  };
  const std::string counts = "3 lines, 0 sent, 0 failed, 0 skipped";
  // The times add up. The count of 5 comes 100 ms after the first status and is held back; 2 s
  // later the status goes out with 7, the count of that moment, and the 5 is not told at all. With
  // a line wedged, 30 s pass without a ping, and the first awake pulse after that brings one after
  // only 50 ms.
  const std::vector<Step> steps{
      {0ms, Pulse(RigPhase::Running, 0), "READY=1\nSTATUS=" + counts + "\nWATCHDOG=1\n"},
      {50ms, Pulse(RigPhase::Running, 0), ""},
      // Changed counts wait for kStatusEvery.
      {50ms, Pulse(RigPhase::Running, 5), ""},
      {2000ms, Pulse(RigPhase::Running, 7), "STATUS=3 lines, 7 sent, 0 failed, 0 skipped\n"},
      // A new phase is told at once, with its status.
      {50ms, Pulse(RigPhase::Reloading, 7),
       "RELOADING=1\nMONOTONIC_USEC=*\nSTATUS=reloading: 3 lines, 7 sent, 0 failed, 0 skipped\n"},
      {50ms, Pulse(RigPhase::Running, 7), "READY=1\nSTATUS=3 lines, 7 sent, 0 failed, 0 skipped\n"},
      // A line wedged: no ping, however long; awake again: one at once.
      {15000ms, Pulse(RigPhase::Running, 7, false), ""},
      {15000ms, Pulse(RigPhase::Running, 7, false), ""},
      {50ms, Pulse(RigPhase::Running, 7), "WATCHDOG=1\n"},
      {50ms, Pulse(RigPhase::Running, 7), ""},
      {50ms, Pulse(RigPhase::Stopping, 7),
       "STOPPING=1\nSTATUS=stopping: 3 lines, 7 sent, 0 failed, 0 skipped\n"},
  };
  std::vector<std::string> told;
  ServiceReporter reporter([&told](const std::string& m) { told.push_back(m); },
                           std::chrono::microseconds(15s));
  // Only the starting point is real. From here the time is moved on by hand, so the long steps
  // cost no waiting.
  Clock::time_point now = Clock::now();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    now += steps[i].after;
    // Emptied before each pulse, so what is found afterwards belongs to this step alone.
    told.clear();
    reporter.Pulse(steps[i].pulse, now);
    std::string got = told.empty() ? "" : told.front();
    // Everything a pulse has to tell must come in a single message, not one for each field.
    EXPECT_LE(told.size(), 1u) << "step " << i;
    // MONOTONIC_USEC is the pulse's own time.
    const std::string usec = std::to_string(
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
    // Replaced only where it equals the time passed to Pulse. A reporter that read the clock
    // itself would leave its number in place and fail the comparison.
    if (const auto at = got.find(usec); at != std::string::npos) got.replace(at, usec.size(), "*");
    EXPECT_EQ(got, steps[i].told) << "step " << i;
  }
}

TEST(ServiceReporterTest, NeverPingsWithoutAWatchdog) {
  std::string told;
  ServiceReporter reporter([&told](const std::string& m) { told += m; }, std::nullopt);
  const Clock::time_point start = Clock::now();
  // Pulses 20 s apart, longer than the 15 s of the test above, so a ping would have been due if a
  // watchdog were set.
  for (int i = 0; i < 5; ++i) reporter.Pulse(Pulse(RigPhase::Running, 0), start + i * 20s);
  EXPECT_EQ(told.find("WATCHDOG"), std::string::npos) << told;
  // Shows that the reporter did speak, without which the missing ping would prove nothing.
  EXPECT_NE(told.find("READY=1"), std::string::npos) << told;
}

TEST(JournalFieldsTest, SelectByLineAndWarnOfFailuresOnly) {
  // The index counts from 0 and the journal from 1, so index 4 is expected as BRANNOC_TICK=5.
  TickRecord sent{.index = 4, .outcome = {}};
  sent.outcome.result = TickResult::Sent;
  sent.outcome.line.portName = "/dev/ttyUSB0";
  // Differs from sent in its result only, so the changed priority can come from nothing else. In
  // syslog's scale 6 is informational and 4 a warning.
  TickRecord failed = sent;
  failed.outcome.result = TickResult::FarEndStalled;
  const auto fields = TickJournalFields("scale-1", sent, "scale-1: 14:03:07.250 sent");
  for (const char* field :
       {"MESSAGE=scale-1: 14:03:07.250 sent", "PRIORITY=6", "BRANNOC_LINE=scale-1",
        "BRANNOC_OUTCOME=sent", "BRANNOC_TICK=5", "BRANNOC_PORT=/dev/ttyUSB0"})
    EXPECT_NE(std::find(fields.begin(), fields.end(), field), fields.end()) << field;
  const auto warned = TickJournalFields("scale-1", failed, "x");
  EXPECT_NE(std::find(warned.begin(), warned.end(), "PRIORITY=4"), warned.end());

  LineReport clean, failing;
  failing.counts.failed = 1;
  // Both summaries get the same text, so the priority has to follow from the failed count and not
  // from the words.
  const auto quiet = SummaryJournalFields("a", clean, "a: 1 tick");
  const auto loud = SummaryJournalFields("a", failing, "a: 1 tick");
  EXPECT_NE(std::find(quiet.begin(), quiet.end(), "PRIORITY=6"), quiet.end());
  EXPECT_NE(std::find(loud.begin(), loud.end(), "PRIORITY=4"), loud.end());
}

// Gives each test a rig file, three pseudo-terminals to name as ports, and a log of the pulses
// heard. The log is behind a mutex because a rig running on its own thread adds to it while the
// test reads.
class RigPulseTest : public testing::Test {
 protected:
  void Write(const std::string& text) const { std::ofstream(rigPath) << text; }
  std::string Line(const std::string& name, const test::PtyPair& pty,
                   const std::string& every) const {
    return "[[line]]\nname = \"" + name + "\"\nport = \"" + pty.SlavePath() + "\"\nevery = \"" +
           every + "\"\n";
  }
  // The phases heard, each with its count of lines, in their order, repeats merged.
  std::string Heard() {
    const std::lock_guard lock(mutex);
    return heard;
  }
  void Hear(const RigPulse& pulse) {
    // Indexed by the phase's number, so the order here must be that of RigPhase's enumerators.
    static const char* const kNames[] = {"running", "reloading", "stopping"};
    const std::string item = std::string(kNames[static_cast<int>(pulse.phase)]) + " " +
                             std::to_string(pulse.lines) + (pulse.linesAwake ? "" : " WEDGED");
    const std::lock_guard lock(mutex);
    // Pulses keep coming while nothing changes. Dropping repeats leaves a sequence that does not
    // depend on how many arrived.
    if (item != last) heard += item + "\n";
    last = item;
  }
  // Waits until `part` has been heard; whether it was.
  bool HeardSoon(const std::string& part) {
    // Gives up after 400 rounds of 10 ms, about 4 s.
    for (int i = 0; i < 400; ++i) {
      if (Heard().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  test::TempDir dir;
  // Initialised from dir, which must therefore stay declared above it.
  const std::string rigPath = dir.File("rig.toml");
  test::PtyPair a, b, c;
  std::mutex mutex;
  std::string heard, last;
};

// Ready once every line is scheduled; a reload of a broken file is not one, a good one is
// framed by reloading and running; the end is stopping.
TEST_F(RigPulseTest, RunningOnceScheduledReloadingAroundAGoodReloadOnlyStoppingLast) {
  Write(Line("a", a, "50") + Line("b", b, "50"));
  std::stop_source stop;
  // Counts the reloads asked for. The test raises it and the rig's thread reads it, hence the
  // atomic.
  std::atomic<unsigned> reloads{0};
  const RigControl control{.stop = stop.get_token(),
                           .abandon = {},
                           .reloads = [&reloads] { return reloads.load(); },
                           .pulse = [this](const RigPulse& p) { Hear(p); }};
  std::ostringstream out, err;
  // The thread holds references to locals of this test and must be joined before they go. The
  // checks up to the join are EXPECTs for that reason: an early return would destroy a joinable
  // thread and end the program.
  std::thread rig([&] { RunRig({.rigFile = rigPath}, control, test::SystemSerial(), out, err); });
  EXPECT_TRUE(HeardSoon("running 2\n"));
  // Stops in the middle of a value, so it cannot be parsed. The two lines already running must
  // carry on, with no reloading heard.
  Write("[[line]]\nname = ");
  ++reloads;
  for (int i = 0; i < 400 && err.str().find("go on") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  // A third line makes the state after the reload tell itself apart from the one before: running 3
  // instead of running 2.
  Write(Line("a", a, "50") + Line("b", b, "50") + Line("c", c, "50"));
  // Raised only after the file has been written, so the rig does not find it half done.
  ++reloads;
  EXPECT_TRUE(HeardSoon("running 3\n"));
  stop.request_stop();
  rig.join();
  // The reloading pulse still has the old count, 2, and the new one appears with running. The
  // broken file left no trace in the sequence.
  EXPECT_EQ(Heard(), "running 2\nreloading 2\nrunning 3\nstopping 3\n") << err.str();
}

TEST_F(RigPulseTest, ARefusedFileIsNeverRunning) {
  // An interval of 0 is refused while the file is read, so RunRig returns by itself and needs
  // neither a thread nor a stop.
  Write(Line("a", a, "0"));
  const RigControl control{
      .stop = {}, .abandon = {}, .pulse = [this](const RigPulse& p) { Hear(p); }};
  std::ostringstream out, err;
  EXPECT_EQ(RunRig({.rigFile = rigPath}, control, test::SystemSerial(), out, err), kUsageError);
  EXPECT_EQ(Heard(), "");
}

// --check reads the file as a run would and opens no port.
TEST_F(RigPulseTest, CheckSaysWhatIsWrongOrCountsTheLinesOpeningNothing) {
  const test::OpenWatch opens(a.SlavePath());
  struct Case {
    std::string rig;
    int status;
    std::string said;  // on standard output, or the error on standard error
  };
  const std::vector<Case> cases{
      {Line("a", a, "50") + Line("b", b, "50"), kAllSent, rigPath + ": 2 lines"},
      {Line("a", a, "50") + Line("a", b, "50"), kUsageError, rigPath + ":5:"},
      {"[[line]]\nname = \"a\"\nport = \"" + a.SlavePath() + "\"\nreplay = \"" +
           dir.File("missing.jsonl") + "\"\n",
       kUsageError, "missing.jsonl"},
  };
  for (const Case& c : cases) {
    Write(c.rig);
    test::ProgramRun run(kProgram, {"run", "--check", rigPath});
    const test::ProgramRun::Result result = run.Finish();
    EXPECT_EQ(result.exitStatus, c.status) << result.err;
    // The count goes to standard output and a refusal to standard error, so the stream to search
    // depends on the expected status.
    EXPECT_NE((c.status == kAllSent ? result.out : result.err).find(c.said), std::string::npos)
        << result.out << result.err;
  }
  // Asked once after all the cases, each of which names the watched port.
  EXPECT_EQ(opens.Opens(), 0);
}

}  // namespace
}  // namespace brannoc::cli
