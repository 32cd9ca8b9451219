// brannoc-cli monitor --capture and send --replay, run as a user runs them, on pseudo-terminals.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/options/option_conversions.h"
#include "cli/running/line_runner.h"
#include "tests/support/program_run.h"
#include "tests/support/pty_pair.h"
#include "tests/support/system_serial.h"

namespace brannoc::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kProgram = BRANNOC_CLI_PROGRAM;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Hex(std::string_view bytes) {
  std::string hex;
  for (const char c : bytes) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
    hex += pair;
  }
  return hex;
}

// A capture's messages: their hex and their gaps in milliseconds (the first one's left out).
struct Recorded {
  std::vector<std::string> hex;
  std::vector<double> gaps;
};

Recorded MessagesOf(const std::vector<std::string>& lines) {
  Recorded recorded;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const Json message = Json::parse(lines[i]);
    recorded.hex.push_back(message.at("hex"));
    if (i > 1) recorded.gaps.push_back(message.at("gap_ms"));
  }
  return recorded;
}

// A monitor on a new virtual line in `folder`, started with `options` after "--virtual".
struct VirtualMonitor {
  VirtualMonitor(const std::filesystem::path& folder, std::vector<std::string> options)
      : line(folder / "brannoc" / "line1") {
    options.insert(options.begin(), {"monitor", "--virtual"});
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);  // the child inherits it
    run.emplace(kProgram, options);
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_TRUE(run->WaitForLines(1));
  }
  // Ends the monitor once the last message's quiet gap has surely passed.
  ProgramRun::Result Stop() {
    std::this_thread::sleep_for(200ms);
    run->Signal(SIGTERM);
    return run->Finish();
  }
  std::filesystem::path line;
  std::optional<ProgramRun> run;
};

struct Folder {
  Folder() {
    char name[] = "/tmp/brannoc-replay-test-XXXXXX";
    EXPECT_NE(::mkdtemp(name), nullptr);
    path = name;
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// A template with a counter sent at irregular gaps is captured while the screen shows its blocks,
// replayed onto a second monitor, and captured again: the same bytes in the same order, and the
// gaps near the first capture's. The margin is wide: both monitors and the sender share a busy
// machine, where each may wake tens of milliseconds late; the bench measures the replay's real
// timing.
TEST(ReplayProgramTest, ACaptureReplayedIsCapturedAgainWithTheSameBytesAndGaps) {
  const Folder folder;
  const std::string templateFile = (folder.path / "count.tpl").string();
  std::ofstream(templateFile) << "M{counter:04}\\r\\n";
  const std::string first = (folder.path / "first.jsonl").string();
  const std::string second = (folder.path / "second.jsonl").string();
  const std::vector<std::chrono::milliseconds> gaps = {60ms, 150ms, 80ms, 240ms,
                                                       70ms, 180ms, 110ms};

  VirtualMonitor shows(folder.path, {"--capture", first, "--quiet-status"});
  LineValues texts = ValuesFor(shows.line.string());
  texts.messageTemplate = cli::LoadTemplate(templateFile);
  SenderState sender{.sending = true, .buffer = {}};
  auto due = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i <= gaps.size(); ++i) {
    std::this_thread::sleep_until(due);
    EXPECT_EQ(RunTick(texts, sender, SystemSerial()).result, TickResult::Sent);
    if (i < gaps.size()) due += gaps[i];
  }
  const ProgramRun::Result screen = shows.Stop();
  EXPECT_EQ(screen.exitStatus, 0) << screen.err;
  EXPECT_NE(screen.out.find("first  7 bytes"), std::string::npos) << screen.out;
  EXPECT_EQ(screen.out.find("{\""), std::string::npos) << "JSON on the screen";

  const std::vector<std::string> captured = Lines(ReadFile(first));
  ASSERT_EQ(captured.size(), gaps.size() + 2) << ReadFile(first);
  const Json line = Json::parse(captured[0]);
  EXPECT_EQ(line.at("virtual_line"), shows.line.string());
  EXPECT_EQ(line.at("baud"), 9600);
  EXPECT_EQ(line.at("frame"), "8N1");
  const Recorded original = MessagesOf(captured);
  for (std::size_t i = 0; i < original.hex.size(); ++i) {
    std::string count = std::to_string(i + 1);
    count.insert(0, 4 - count.size(), '0');
    EXPECT_EQ(original.hex[i], Hex("M" + count + "\r\n")) << i;
  }

  VirtualMonitor again(folder.path, {"--json", "--capture", second});
  ProgramRun send(kProgram, {"send", "--port", again.line.string(), "--replay", first});
  const ProgramRun::Result sent = send.Finish();
  EXPECT_EQ(sent.exitStatus, 0) << sent.err;
  EXPECT_NE(sent.out.find(std::to_string(gaps.size() + 1) +
                          " ticks: " + std::to_string(gaps.size() + 1) + " sent"),
            std::string::npos)
      << sent.out;
  EXPECT_NE(sent.out.find("replay late by median "), std::string::npos) << sent.out;
  const ProgramRun::Result replayed = again.Stop();
  EXPECT_EQ(replayed.exitStatus, 0) << replayed.err;
  EXPECT_EQ(replayed.out, ReadFile(second)) << "the screen's JSON and the capture differ";

  const Recorded copy = MessagesOf(Lines(ReadFile(second)));
  EXPECT_EQ(copy.hex, original.hex);
  ASSERT_EQ(copy.gaps.size(), original.gaps.size());
  std::vector<double> errors;
  for (std::size_t i = 0; i < copy.gaps.size(); ++i)
    errors.push_back(std::abs(copy.gaps[i] - original.gaps[i]));
  std::ranges::sort(errors);
  // Well under the gaps themselves (60 to 240 ms): a replay that ignored or misscaled them fails.
  EXPECT_LT(errors[errors.size() / 2], 40.0) << "median gap error in ms";
}

// A capture of "A" at 0, "B" at 40 ms and "C" at 100 ms, whose first message came 20 ms after one
// before it, recorded at 19200 baud 7E1.
class ReplayToPtyTest : public testing::Test {
 protected:
  void SetUp() override {
    pty.MapAs('1');
    std::ofstream(capture)
        << "{\"device\": \"/dev/ttyUSB1\", \"baud\": 19200, \"frame\": \"7E1\"}\n"
           "{\"gap_ms\": 20, \"hex\": \"41\"}\n"
           "{\"gap_ms\": 40, \"hex\": \"42\"}\n"
           "{\"gap_ms\": 60, \"hex\": \"43\"}\n";
  }
  PtyPair pty;
  TempDir dir;
  const std::string capture = dir.File("abc.jsonl");
};

struct ReplayCase {
  const char* name;
  std::vector<std::string> options;  // after the port and the capture
  std::string received;
  std::vector<double> scheduledMs;
  int baud;
  const char* frame;
};

// With a loop each round takes the last offset and the first message's own gap: 120 ms.
TEST_F(ReplayToPtyTest, SendsEveryMessageAtItsScaledOffsetWithTheCapturesSettings) {
  const ReplayCase cases[] = {
      {"as recorded", {}, "ABC", {0, 40, 100}, 19200, "7E1"},
      {"--speed 2 halves the gaps", {"--speed", "2"}, "ABC", {0, 20, 50}, 19200, "7E1"},
      {"--hold through one open port",
       {"--hold", "--dtr", "off"},
       "ABC",
       {0, 40, 100},
       19200,
       "7E1"},
      {"--loop --count 5 across rounds",
       {"--loop", "--count", "5", "--baud", "9600"},
       "ABCAB",
       {0, 40, 100, 120, 160},
       9600,
       "7E1"},
  };
  for (const ReplayCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"send", "--port", "1", "--replay", capture, "--json"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    ProgramRun run(kProgram, arguments);
    const ProgramRun::Result result = run.Finish();
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), c.scheduledMs.size() + 1) << result.out;
    for (std::size_t i = 0; i < c.scheduledMs.size(); ++i) {
      const Json tick = Json::parse(lines[i]);
      EXPECT_EQ(tick["outcome"], "sent") << lines[i];
      EXPECT_EQ(tick["scheduled_ms"], c.scheduledMs[i]);
      EXPECT_GE(tick["started_ms"].get<double>(), c.scheduledMs[i]);
      EXPECT_EQ(tick["baud"], c.baud);
      EXPECT_EQ(tick["frame"], c.frame);
    }
    const Json summary = Json::parse(lines.back())["summary"];
    EXPECT_EQ(summary["sent"], c.scheduledMs.size());
    EXPECT_EQ(summary["interval_ms"], nullptr);
    EXPECT_GE(summary["replay_late_worst_ms"].get<double>(),
              summary["replay_late_median_ms"].get<double>());
    EXPECT_EQ(pty.TakeReceived(), c.received);
  }
}

// A message of 2,000 bytes, longer than a sender's own messages, replays whole and byte-exact, at
// the capture's 8N2, which reaches the device (its termios read back at the far end).
TEST_F(ReplayToPtyTest, ALongMessageReplaysWholeAtTheCapturesFrame) {
  std::string bytes;
  std::string hex;
  for (int i = 0; i < 2000; ++i) {
    bytes += static_cast<char>(i * 13 + 7);
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(bytes.back()));
    hex += pair;
  }
  const std::string long8N2 = dir.File("long.jsonl");
  std::ofstream(long8N2) << "{\"device\": \"/dev/ttyUSB1\", \"baud\": 9600, \"frame\": \"8N2\"}\n"
                         << "{\"gap_ms\": null, \"hex\": \"" << hex << "\"}\n";
  ProgramRun run(kProgram, {"send", "--port", "1", "--replay", long8N2, "--json"});
  const ProgramRun::Result result = run.Finish();
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  const std::vector<std::string> lines = Lines(result.out);
  ASSERT_EQ(lines.size(), 2u) << result.out;
  const Json tick = Json::parse(lines[0]);
  EXPECT_EQ(tick["outcome"], "sent") << lines[0];
  EXPECT_EQ(tick["frame"], "8N2");
  EXPECT_EQ(pty.TakeReceived(), bytes);
  termios line{};
  ASSERT_EQ(::tcgetattr(pty.Slave(), &line), 0);
  EXPECT_NE(line.c_cflag & CSTOPB, 0u) << "the device was not set to two stop bits";
}

// One message with a gap of 0, looped: the run ends when --for says, paced to at most one round a
// millisecond rather than as fast as the line takes bytes.
TEST_F(ReplayToPtyTest, ALoopOfNoLengthEndsAtItsLengthPaced) {
  const std::string still = dir.File("still.jsonl");
  std::ofstream(still) << "{\"gap_ms\": 0, \"hex\": \"41\"}\n";
  const auto began = std::chrono::steady_clock::now();
  ProgramRun run(kProgram,
                 {"send", "--port", "1", "--replay", still, "--loop", "--for", "1s", "--json"});
  const ProgramRun::Result result = run.Finish(20s);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  const std::vector<std::string> lines = Lines(result.out);
  ASSERT_FALSE(lines.empty());
  const Json summary = Json::parse(lines.back())["summary"];
  EXPECT_GE(summary["ticks"].get<int>(), 1);
  EXPECT_LE(summary["ticks"].get<int>(), 1000);
}

struct RefusedCapture {
  const char* what;
  std::string text;
  std::string error;  // after the capture's path
};

TEST_F(ReplayToPtyTest, ABadCaptureIsRefusedWithItsLineBeforeAnythingIsSent) {
  const RefusedCapture cases[] = {
      {"a fault on its line",
       "{\"gap_ms\": null, \"hex\": \"41\"}\n{\"gap_ms\": 5, \"hex\": \"zz\"}\n",
       ":2: hex holds \"zz\", which is not two hex digits.\n"},
      {"empty", "", ": the capture holds no message.\n"},
  };
  for (const RefusedCapture& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bad = dir.File("bad.jsonl");
    std::ofstream(bad) << c.text;
    ProgramRun run(kProgram, {"send", "--port", "1", "--replay", bad});
    const ProgramRun::Result result = run.Finish();
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.err, bad + c.error);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(pty.TakeReceived(), "");
}

// What is no regular file is refused at once as a rig file is: a FIFO without waiting for a
// writer, a directory and a device.
TEST_F(ReplayToPtyTest, ACaptureThatIsNoRegularFileIsRefusedAtOnce) {
  const std::string fifo = dir.File("fifo.jsonl");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {fifo, fifo + ": cannot read the capture: not a regular file.\n"},
      {dir.Path(), dir.Path() + ": cannot read the capture: Is a directory.\n"},
      {"/dev/zero", "/dev/zero: cannot read the capture: not a regular file.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ProgramRun run(kProgram, {"send", "--port", "1", "--replay", c.path});
    const ProgramRun::Result result = run.Finish();
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.err, c.error);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(pty.TakeReceived(), "");
}

// A rig line replays its capture as send does.
TEST_F(ReplayToPtyTest, ARigLineReplaysItsCapture) {
  const std::string rig = dir.File("rig.toml");
  std::ofstream(rig) << "[[line]]\nname = \"scale\"\nport = \"1\"\nreplay = \"" << capture
                     << "\"\nspeed = 4\nloop = true\ncount = 4\n";
  ProgramRun run(kProgram, {"run", rig, "--json"});
  const ProgramRun::Result result = run.Finish();
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  const std::vector<std::string> lines = Lines(result.out);
  ASSERT_EQ(lines.size(), 5u) << result.out;
  const std::vector<double> scheduled = {0, 10, 25, 30};
  const std::string messages = "ABCA";
  std::string sent;
  for (std::size_t i = 0; i < scheduled.size(); ++i) {
    const Json tick = Json::parse(lines[i]);
    EXPECT_EQ(tick["scheduled_ms"], scheduled[i]);
    if (tick["outcome"] == "sent") sent += messages[i];
  }
  // A round never skips its own messages; the second round, due 5 ms after C, is skipped whole
  // when C is still going out then, as on a slow (sanitizer) build.
  EXPECT_EQ(sent.substr(0, 3), "ABC");
  EXPECT_EQ(Json::parse(lines[0])["baud"], 19200);
  EXPECT_NE(lines.back().find("replay_late_p95_ms"), std::string::npos) << lines.back();
  EXPECT_EQ(pty.TakeReceived(), sent);
}

}  // namespace
}  // namespace brannoc::test
