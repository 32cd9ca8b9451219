// brannoc-cli send, run as a user runs it, onto a pseudo-terminal standing in for the serial line.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/running/line_runner.h"
#include "platform/ports/lock_file.h"
#include "tests/support/open_watch.h"
#include "tests/support/program_run.h"
#include "tests/support/pty_pair.h"
#include "tests/support/system_serial.h"
#include "transmit/messages.h"

namespace brannoc::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Starts the send command as a child process on a pseudo-terminal and compares its exit status,
// its two output streams and the bytes at the far end with what was asked for. The fixture maps
// the terminal as COM1 and puts "send" before a test's arguments; a test then lets the child run
// to its end, or signals it or closes its output on the way. Status 0 means a finished or stopped
// run, 1 a failed tick, 2 refused arguments and 3 an output that cannot be written. Where ticks
// may be skipped, a test counts the sent ones in the output and expects that many messages. A test
// that runs the program several times drains the terminal in between, so that bytes of one run are
// not taken for the next one's.
const std::string kProgram = BRANNOC_CLI_PROGRAM;

// A tick line without its leading local time; empty when it has none.
std::string Words(const std::string& line) {
  // regex_match needs the whole line to fit: "12:34:56.789 sent 116 bytes" gives "sent 116 bytes",
  // while a summary line, which has no time, gives an empty string and so counts as neither sent
  // nor skipped.
  static const std::regex kTimed(R"(\d\d:\d\d:\d\d\.\d\d\d (.*))");
  std::smatch match;
  return std::regex_match(line, match, kTimed) ? match[1].str() : std::string();
}

// The format's value is the index into SampleMessages(), with no range check. Special does not
// come through here: SendCaseTest takes its bytes from the test's own file.
std::string Message(int format) {
  return SampleMessageBytes(SampleMessages()[static_cast<std::size_t>(format)]);
}

// COM1 on a fresh pseudo-terminal.
class SendProgramTest : public testing::Test {
 protected:
  // Must come before any run: "--port 1" in the arguments and ValuesFor("COM1") in the tests both
  // rely on this mapping.
  void SetUp() override { pty.MapAs('1'); }

  // The arguments after "send", with "<slave>" standing for the pty's device.
  std::vector<std::string> Arguments(std::vector<std::string> arguments) const {
    // The device's path is known only once the pseudo-terminal exists, so the constant case tables
    // hold a placeholder. The vector is taken by value, which leaves the table's own entry
    // unchanged.
    for (std::string& argument : arguments)
      if (argument == "<slave>") argument = pty.SlavePath();
    arguments.insert(arguments.begin(), "send");
    return arguments;
  }

  // Waits for the child to end, so it suits runs that stop by themselves. A test that has to
  // signal the child or close its output builds its own ProgramRun from Arguments().
  ProgramRun::Result Send(const std::vector<std::string>& arguments) const {
    ProgramRun run(kProgram, Arguments(arguments));
    return run.Finish();
  }

  // GoogleTest builds a new fixture for each test and each parameter, so no bytes carry over
  // between them; within one test, every run shares this terminal.
  PtyPair pty;
};

// `ticks` counts the ticks that fall due, whether sent or skipped, so it fixes the number of
// output lines but not the number of messages received.
struct SendCase {
  const char* name;
  std::vector<std::string> arguments;  // after "send"
  int format;                          // the message expected; Special: the test's file
  std::size_t ticks;
  bool throughCom1;  // the device is shown as COM1's
};

// In the --for case, ticks every 20 ms fall due at 0, 20, 40, 60 and 80 ms. The next would be due
// at 100 ms, when the time is already up, hence 5.
const SendCase kSendCases[] = {
    {"one tick of Dravel by default", {"--port", "1"}, Dravel, 1, true},
    {"COM name and a message name in any case",
     {"--port", "COM1", "--message", "vesk", "--every", "20", "--count", "3"},
     Vesk,
     3,
     true},
    {"device path, baud and frame",
     {"--port", "<slave>", "-m", "ZOBRIN", "-b", "19200", "-f", "7E1", "-e", "20", "-n", "2"},
     Zobrin,
     2,
     false},
    {"a file's first 1023 bytes",
     {"--port", "1", "--file", "<file>", "--every", "20", "--count", "2"},
     Special,
     2,
     true},
    {"--for: the ticks due before it ends",
     {"--port", "1", "--every", "20", "--for", "100ms"},
     Dravel,
     5,
     true},
};

class SendCaseTest : public SendProgramTest, public testing::WithParamInterface<SendCase> {};

// The output and the far end check each other: the tick lines say how many messages went out, and
// the terminal must hold exactly that many, whole and in order.
TEST_P(SendCaseTest, SendsTheExactMessageOncePerTickAndSaysSo) {
  const SendCase& c = GetParam();
  TempDir dir;
  std::string fileBytes;
  // As 7 and 256 share no factor, 256 steps in a row give every byte value once, including zero,
  // line ends and control characters, so a line that translated or dropped one would show. 2000
  // bytes are more than the 1023 expected, so the cut shows too.
  for (int i = 0; i < 2000; ++i) fileBytes += static_cast<char>(i * 7);
  const std::string file = dir.File("reading.bin");
  {
    // The file is closed at the end of this block, which flushes it before the program reads it.
    FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_TRUE(out);
    std::fwrite(fileBytes.data(), 1, fileBytes.size(), out);
    std::fclose(out);
  }
  std::vector<std::string> arguments = c.arguments;
  for (std::string& argument : arguments)
    if (argument == "<file>") argument = file;

  const ProgramRun::Result result = Send(arguments);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::string message = c.format == Special ? fileBytes.substr(0, 1023) : Message(c.format);

  // A tick may be skipped on a busy machine; each one sent must be whole and exact.
  const std::vector<std::string> lines = Lines(result.out);
  // Fatal on a mismatch, because the loop below indexes `lines` up to c.ticks. The extra line is
  // the summary: one tick gives two lines.
  ASSERT_EQ(lines.size(), c.ticks + 1) << result.out;
  // The device's path is always shown; the COM name follows it only when the port was given as a
  // COM port.
  const std::string where = pty.SlavePath() + (c.throughCom1 ? " (COM1)" : "");
  std::size_t sent = 0;
  for (std::size_t i = 0; i < c.ticks; ++i) {
    const std::string words = Words(lines[i]);
    if (words.starts_with("skipped")) continue;
    EXPECT_TRUE(
        words.starts_with("sent " + std::to_string(message.size()) + " bytes to " + where + ", "))
        << lines[i];
    // A frame a pseudo-terminal cannot carry is noted once, after the tick's own words.
    EXPECT_TRUE(words.substr(0, words.find("; note: ")).ends_with(" on the wire")) << lines[i];
    ++sent;
  }
  // Without this, a run that skipped every tick would pass, since nothing expected would equal
  // nothing received.
  EXPECT_GE(sent, 1u);
  std::string expected;
  for (std::size_t i = 0; i < sent; ++i) expected += message;
  EXPECT_EQ(pty.TakeReceived(), expected);
  // Stopping at " tick" fits both the singular of one tick and the plural of several.
  EXPECT_TRUE(lines.back().starts_with(std::to_string(c.ticks) + " tick")) << lines.back();
  EXPECT_NE(lines.back().find(std::to_string(sent) + " sent"), std::string::npos) << lines.back();
}

INSTANTIATE_TEST_SUITE_P(Sends, SendCaseTest, testing::ValuesIn(kSendCases));

// `error` is searched for within standard error. An entry ending in a line end also pins where the
// message stops; one without it pins only the part given.
struct RefusedCase {
  std::vector<std::string> arguments;  // after "send"
  const char* error;                   // what standard error holds
};

// Where both the baud rate and the frame are wrong, the baud rate's message is the one looked for.
// An --every of 0.5 is a valid number but comes to 0 ms, so it is refused as an interval and not
// as a text.
const RefusedCase kRefusedCases[] = {
    {{"--port", "1", "--baud", "abc"}, "--baud \"abc\" is no baud rate: give a whole number.\n"},
    {{"--port", "1", "--baud", ""}, "--baud must not be empty.\n"},
    {{"--port", "1", "--baud", "0"}, "--baud \"0\" is no baud rate: give 1 to 2147483647.\n"},
    {{"--port", "1", "--baud", "99999999999"}, "--baud \"99999999999\" is no baud rate"},
    {{"--port", "1", "--frame", "X8N"}, "--frame \"X8N\" is no frame: the data bits are 5 to 8.\n"},
    {{"--port", "1", "--frame", "8X9"},
     "--frame \"8X9\" is no frame: the parity is N, O, E, M or S"},
    {{"--port", "1", "--frame", "8N3"}, "--frame \"8N3\" is no frame: the stop bits are 1 or 2"},
    {{"--port", "1", "--frame", "9N1"}, "the data bits are 5 to 8"},
    {{"--port", "1", "--frame", "8N1x"}, "--frame \"8N1x\" is no frame: give data bits"},
    {{"--port", "1", "--baud", "x", "--frame", "Y"}, "--baud \"x\" is no baud rate"},
    {{"--port", "1", "--every", "abc"}, "'abc' is not a valid floating point value.\n"},
    {{"--port", "1", "--every", "1e30"}, "Invalid floating point operation.\n"},
    {{"--port", "1", "--every", "0.5"}, "--every 0.5 is an interval of 0 ms: give 1 ms or more.\n"},
    {{"--port", "1", "--every", "99999999999999999999"},
     "--every 99999999999999999999: Invalid floating point operation.\n"},
    {{"--port", "1", "--every", "", "--count", "2"}, "--every must not be empty.\n"},
    {{"--port", "COM12"}, "--port COM12: a COM port is COM and one character"},
    {{"--port", "COM"},
     "--port COM: a COM port is COM and one character (COM1 to COM9), or give the device's "
     "path.\n"},
    {{"--port", ""}, "--port must not be empty: give 1 to 9, COM1 to COM9 or the device's path.\n"},
    {{"--port", "1", "--file", ""}, "--file must not be empty.\n"},
    {{"--port", "1", "--template", "", "--fault", "checksum/every=2"},
     "--template must not be empty.\n"},
    {{"--port", "1", "--fault", "checksum/every=2"}, "--fault needs --template.\n"},
    {{"--port", "1", "--template", "/tmp"},
     "cannot read the template file /tmp: Is a directory.\n"},
    {{"--port", "1", "--template", "/dev/zero"},
     "cannot read the template file /dev/zero: not a regular file.\n"},
    {{"--port", "1", "--template", "/proc/self/mem"},
     "cannot read the template file /proc/self/mem: Input/output error.\n"},
    {{"--port", "1", "--every", "20", "--count", "0"},
     "--count must be a whole number of 1 or more.\n"},
    {{"--port", "1", "--every", "20", "--count", "3x"},
     "--count must be a whole number of 1 or more.\n"},
    {{"--port", "1", "--every", "20", "--for", "0ms"}, "--for: must be greater than 0\n"},
    {{"--port", "1", "--every", "20", "--for", "s"}, "--for: s has no number before its unit\n"},
    {{"--port", "1", "--count", "3"}, "--count needs --every or --replay.\n"},
    {{"--port", "1", "--for", "1s"}, "--for needs --every or --replay.\n"},
    {{"--port", "1", "--every", "20", "--for", "10"}, "--for"},
    {{"--port", "1", "--message", "Special"}, "--message"},
    {{"--port", "1", "--message", "vesk", "--file", "/etc/hostname"}, "--file"},
    {{"--port", "1", "--json", "--quiet"}, "--quiet"},
    {{"--baud", "9600"}, "--port"},
    {{"--port", "1", "--colour"}, "--colour"},
    {{"--port", "1", "--replay", "/nonexistent/c.jsonl", "--speed", "200"}, "--speed"},
    {{"--port", "1", "--loop"}, "--loop"},
    {{"--port", "1", "--replay", "/nonexistent/c.jsonl", "--every", "20"}, "--every"},
    {{"--port", "1", "--replay", "/nonexistent/c.jsonl", "--message", "vesk"}, "--replay"},
    {{"--port", "1", "--replay", "/nonexistent/c.jsonl"},
     "/nonexistent/c.jsonl: cannot read the capture."},
    {{"--port", "1", "--dtr", "sideways"}, "--dtr sideways: give on or off.\n"},
    {{"--port", "1", "--rts", ""}, "--rts : give on or off.\n"},
    {{"--port", "1", "--byte-gap", "-1"},
     "--byte-gap -1: give a gap of 0 to 4294967295 ms between bytes.\n"},
    {{"--port", "1", "--byte-gap", "1e10"}, "--byte-gap 1e10: give a gap of 0"},
    {{"--port", "1", "--byte-gap", "abc"}, "'abc' is not a valid floating point value.\n"},
    {{"--port", "1", "--byte-gap", ""}, "--byte-gap must not be empty.\n"},
};

TEST_F(SendProgramTest, RefusesBadTextsWithTheWindowsWordsBeforeOpeningAnything) {
  for (const RefusedCase& c : kRefusedCases) {
    const std::vector<std::string> arguments = Arguments(c.arguments);
    SCOPED_TRACE(testing::PrintToString(arguments));
    // A new watch for each case, set up before the program starts, so an open is blamed on the
    // arguments that caused it.
    const OpenWatch watch(pty.SlavePath());
    const ProgramRun::Result result = Send(c.arguments);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(watch.Opened()) << "the port was opened";
  }
  // Checked once after the loop: had any of the refused runs written to the terminal, its bytes
  // would still be here.
  EXPECT_EQ(pty.TakeReceived(), "");
}

// The fixture maps only COM1. The first failure must not end the run: both ticks report the same
// reason, and with the summary that makes three lines.
TEST_F(SendProgramTest, FailedTicksSayWhyAndEndWithStatusOne) {
  const ProgramRun::Result result = Send({"--port", "2", "--every", "20", "--count", "2"});
  EXPECT_EQ(result.exitStatus, 1);
  const std::vector<std::string> lines = Lines(result.out);
  ASSERT_EQ(lines.size(), 3u) << result.out;
  const std::string why =
      std::string("COM2 is ") + kUnmappedDevice + " (from BRANNOC_COM2), which does not exist";
  EXPECT_EQ(Words(lines[0]), why);
  EXPECT_EQ(Words(lines[1]), why);
  EXPECT_TRUE(lines[2].starts_with("2 ticks: 0 sent, 0 skipped, 2 failed")) << lines[2];
}

// The frame typed reaches the device as typed: 8N2 sets two stop bits (read back at the far end),
// and a lower-case parity is the same frame, reported in capitals.
TEST_F(SendProgramTest, TheFrameReachesTheDeviceAsTyped) {
  // The interval is left out, so there is one tick, and its JSON object is the first line. at(0)
  // throws if nothing was printed, which fails the test instead of reading past the end.
  const ProgramRun::Result result = Send({"--port", "1", "--frame", "8N2", "--json"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(nlohmann::json::parse(Lines(result.out).at(0))["frame"], "8N2") << result.out;
  termios line{};
  // Terminal settings belong to the device and not to one descriptor, so what the finished program
  // set can still be read through the descriptor the test holds.
  ASSERT_EQ(::tcgetattr(pty.Slave(), &line), 0);
  EXPECT_NE(line.c_cflag & CSTOPB, 0u);
  pty.TakeAvailable();

  const ProgramRun::Result lower = Send({"--port", "1", "--frame", "7e1", "--json"});
  EXPECT_EQ(lower.exitStatus, 0) << lower.err;
  const nlohmann::json tick = nlohmann::json::parse(Lines(lower.out).at(0));
  EXPECT_EQ(tick["frame"], "7E1");
  // A pseudo-terminal keeps 8 data bits and no parity: it carries bytes, and says so.
  EXPECT_NE(tick["note"].get<std::string>().find("carries bytes, not frames"), std::string::npos)
      << lower.out;
  pty.TakeAvailable();
}

// A read error is a failed tick with the system's words, not a message of what came before it.
TEST_F(SendProgramTest, AFileThatFailsToReadFailsTheTick) {
  const ProgramRun::Result result = Send({"--port", "1", "--file", "/proc/self/mem"});
  EXPECT_EQ(result.exitStatus, 1);
  const std::vector<std::string> lines = Lines(result.out);
  ASSERT_EQ(lines.size(), 2u) << result.out;
  EXPECT_EQ(Words(lines[0]),
            "cannot read the file for \"Special\", /proc/self/mem: Input/output error");
  EXPECT_EQ(pty.TakeReceived(), "");
}

// Standard output on a full disk: the harness reading it must see the failure.
TEST_F(SendProgramTest, OutputThatCannotBeWrittenEndsWithStatusThree) {
  // The fixture's "send" is put before the first three only; the last two check that the program's
  // other output paths report the same failure.
  const std::vector<std::vector<std::string>> commands = {
      Arguments({"--port", "1", "--json"}),
      Arguments({"--port", "1", "--every", "20", "--count", "3", "-q"}),
      Arguments({"--help"}),
      {"ports"},
      {"--help"},
  };
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(testing::PrintToString(command));
    // The shell takes the first word after the command string as $0, here the program, and the
    // rest as "$@", which keeps each argument whole. exec replaces the shell, so the status and
    // standard error are the program's own. Writes to /dev/full fail with "No space left on
    // device".
    std::vector<std::string> shell{"-c", "exec \"$0\" \"$@\" >/dev/full", kProgram};
    shell.insert(shell.end(), command.begin(), command.end());
    ProgramRun run("/bin/sh", shell);
    const ProgramRun::Result result = run.Finish();
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.err,
              "brannoc-cli: cannot write to standard output: No space left on device\n");
    // A send command may have put its message on the line although its report failed, so the line
    // is emptied for the next command.
    pty.TakeAvailable();
  }
}

TEST_F(SendProgramTest, JsonGivesAnObjectPerTickAndTheSummaryLast) {
  const ProgramRun::Result result =
      Send({"--port", "1", "--every", "20", "--count", "3", "--json"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  const std::vector<std::string> lines = Lines(result.out);
  ASSERT_EQ(lines.size(), 4u) << result.out;
  std::size_t sent = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const Json tick = Json::parse(lines[i]);
    EXPECT_EQ(tick["tick"], i + 1);
    // Due times count from the first tick, at 0, 20 and 40 ms, while "tick" counts from 1. Both
    // are checked for skipped ticks too, as a skipped tick keeps its place in the schedule.
    EXPECT_EQ(tick["scheduled_ms"], 20.0 * static_cast<double>(i));
    if (tick["outcome"] == "skipped") continue;
    ++sent;
    EXPECT_EQ(tick["outcome"], "sent");
    EXPECT_EQ(tick["failed"], false);
    EXPECT_EQ(tick["port"], "COM1");
    EXPECT_EQ(tick["device"], pty.SlavePath());
    EXPECT_EQ(tick["baud"], 9600);
    EXPECT_EQ(tick["frame"], "8N1");
    // 116 bytes is the length of the default message, so with all three ticks sent the far end
    // holds 348.
    EXPECT_EQ(tick["bytes_written"], 116);
    EXPECT_EQ(tick["bytes_total"], 116);
    EXPECT_GE(tick["started_ms"].get<double>(), tick["scheduled_ms"].get<double>());
    EXPECT_TRUE(tick["message"].get<std::string>().starts_with("sent 116 bytes to "));
  }
  const Json summary = Json::parse(lines[3])["summary"];
  EXPECT_EQ(summary["ticks"], 3);
  // Compared with the count taken from the tick objects and not with 3, because a loaded machine
  // may skip some.
  EXPECT_EQ(summary["sent"], sent);
  EXPECT_EQ(summary["failed"], 0);
  EXPECT_EQ(summary["interval_ms"], 20);
  EXPECT_EQ(summary["stopped"], false);
  EXPECT_EQ(summary["exit_status"], 0);
  EXPECT_EQ(pty.TakeReceived().size(), sent * 116);
}

// COM3 is not mapped by the fixture. The system's text is only required to be there, whereas the
// outcome and the name of the call are fixed words that a reader of the JSON can test for.
TEST_F(SendProgramTest, JsonOfAFailedTickNamesTheCallAndTheSystemsWords) {
  const ProgramRun::Result result = Send({"--port", "3", "--json"});
  EXPECT_EQ(result.exitStatus, 1);
  const std::vector<std::string> lines = Lines(result.out);
  ASSERT_EQ(lines.size(), 2u) << result.out;
  const Json tick = Json::parse(lines[0]);
  EXPECT_EQ(tick["outcome"], "no-such-device");
  EXPECT_EQ(tick["failed"], true);
  EXPECT_EQ(tick["device"], kUnmappedDevice);
  EXPECT_EQ(tick["error"]["call"], "CreateFileA");
  EXPECT_FALSE(tick["error"]["text"].get<std::string>().empty());
  EXPECT_EQ(Json::parse(lines[1])["summary"]["exit_status"], 1);
}

TEST_F(SendProgramTest, QuietPrintsOnlyTheSummary) {
  const ProgramRun::Result result = Send({"--port", "1", "--every", "20", "--count", "2", "-q"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  const std::vector<std::string> lines = Lines(result.out);
  ASSERT_EQ(lines.size(), 1u) << result.out;
  EXPECT_TRUE(lines[0].starts_with("2 ticks: ")) << lines[0];
}

TEST_F(SendProgramTest, HelpListsTheExitStatuses) {
  const ProgramRun::Result result = Send({"--help"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_NE(result.out.find("Exit status: 0"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("--every"), std::string::npos);
}

class StopSignalTest : public SendProgramTest, public testing::WithParamInterface<int> {};

// No --count or --for is given, so only the signal ends the run.
TEST_P(StopSignalTest, EndsAfterTheTickInFlightWithTheSummaryAndFreesThePort) {
  ProgramRun run(kProgram, Arguments({"--port", "1", "--every", "20"}));
  // Waiting for three ticks makes sure the signal meets a run that is already ticking, and not a
  // program still starting up.
  ASSERT_TRUE(run.WaitForLines(3)) << "no ticks came";
  run.Signal(GetParam());
  const ProgramRun::Result result = run.Finish();
  // A program that handles the signal exits by itself and leaves this at 0; the signal's default
  // action would put its number here.
  EXPECT_EQ(result.signal, 0) << "killed by the signal";
  EXPECT_EQ(result.exitStatus, 0) << result.err;

  const std::vector<std::string> lines = Lines(result.out);
  ASSERT_GE(lines.size(), 4u);
  const std::string& summary = lines.back();
  std::size_t sent = 0;
  // The bound leaves out the last line, the summary. Adding the bool counts one for each tick
  // whose words start with "sent".
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) sent += Words(lines[i]).starts_with("sent");
  // Every line but the last is a tick: six lines in all, none of them skipped, must end in "5
  // ticks (stopped): 5 sent".
  EXPECT_TRUE(summary.starts_with(std::to_string(lines.size() - 1) +
                                  " ticks (stopped): " + std::to_string(sent) + " sent"))
      << summary;
  // Whole messages only: the last tick ended before the program did.
  EXPECT_EQ(pty.TakeReceived(), [&] {
    std::string all;
    for (std::size_t i = 0; i < sent; ++i) all += Message(Dravel);
    return all;
  }());

  // Runs one tick on COM1 from the test's own process. It can come to Sent only if the ended run
  // no longer keeps the port from others.
  const LineValues com1 = ValuesFor("COM1");
  SenderState sender{.sending = true, .buffer = {}};
  EXPECT_EQ(RunTick(com1, sender, SystemSerial()).result, TickResult::Sent)
      << "the port was left held";
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, testing::Values(SIGINT, SIGTERM));

// The signals are sent in the order listed, with no wait between them. `outcomes` is a set of
// allowed results because the timing of the second signal decides which one occurs.
struct StalledCase {
  const char* name;
  std::vector<int> signals;
  std::vector<std::string> outcomes;  // what the tick in flight may come to
};

// The far end has stopped reading: the tick in flight waits out its write time-out (a second at
// 115200 baud) unless a second signal abandons it. An abandon that lands before the write has
// begun discards what the line holds, and the write then finds room: "sent" is the tick's due then.
TEST_F(SendProgramTest, ASignalDuringAStalledWriteEndsTheRunWithinTheWritesBound) {
  const StalledCase cases[] = {
      {"one signal: the write runs to its time-out", {SIGTERM}, {"far-end-stalled"}},
      {"a second signal abandons it", {SIGINT, SIGTERM}, {"abandoned", "sent"}},
  };
  for (const StalledCase& c : cases) {
    SCOPED_TRACE(c.name);
    // With no room left on the line, the program's write has to wait. Nothing reads the far end
    // until the run is over.
    ASSERT_GT(pty.FillLine(), 0u);
    const OpenWatch watch(pty.SlavePath());
    ProgramRun run(kProgram,
                   Arguments({"--port", "1", "--baud", "115200", "--every", "1s", "--json"}));
    // Signalling before the port is open could stop the run with no tick in flight, and the two
    // lines expected below would not come.
    ASSERT_TRUE(watch.WaitOpened()) << "the first tick did not open the port";
    for (int signal : c.signals) run.Signal(signal);
    // The limit leaves room for the write's time-out of a second, yet fails a run that goes on
    // waiting for the far end.
    const ProgramRun::Result result = run.Finish(5s);
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 2u) << result.out;
    const Json tick = Json::parse(lines[0]);
    EXPECT_NE(std::ranges::find(c.outcomes, tick["outcome"].get<std::string>()), c.outcomes.end())
        << tick["outcome"];
    const Json summary = Json::parse(lines[1])["summary"];
    EXPECT_EQ(summary["stopped"], true);
    EXPECT_EQ(result.exitStatus, summary["exit_status"]) << result.err;
    // The expected status follows the tick's own "failed" flag, so it holds for either outcome the
    // second case allows.
    EXPECT_EQ(result.exitStatus, tick["failed"] ? 1 : 0);

    // Takes out the filler, without which the tick below would stall just as the program's did.
    pty.TakeAvailable();
    const LineValues com1 = ValuesFor("COM1");
    SenderState sender{.sending = true, .buffer = {}};
    EXPECT_EQ(RunTick(com1, sender, SystemSerial()).result, TickResult::Sent)
        << "the port was left held";
    // Removes the message just sent, so the next case fills an empty line.
    pty.TakeReceived();
  }
}

// A run that dies while its tick is stuck in a write (the far end has stopped reading) leaves the
// port to the next run: killed outright, it leaves at most a whole lock file with its dead PID,
// which the next run takes over; cut off from its reader, it ends as SIGTERM ends it and removes
// its lock file.
TEST_F(SendProgramTest, ARunThatDiesMidTickLeavesThePortToTheNextRun) {
  // The path follows from the device and the default folder, so it is the same for both deaths and
  // for the runs that come after them.
  const std::string lockPath = ports::LockFilePath(pty.SlavePath(), ports::DefaultLockFolder());
  struct DeathCase {
    const char* name;
    bool killed;  // SIGKILL; otherwise its standard output's reader goes
  };
  for (const DeathCase& c : {DeathCase{"SIGKILL", true}, DeathCase{"closed pipe", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(pty.FillLine(), 0u);
    const OpenWatch watch(pty.SlavePath());
    ProgramRun run(kProgram, Arguments({"--port", "1", "--baud", "115200", "--every", "1s"}));
    ASSERT_TRUE(watch.WaitOpened()) << "the first tick did not open the port";
    if (c.killed) {
      // SIGKILL cannot be caught, so the program gets no chance to remove its lock file.
      run.Signal(SIGKILL);
      EXPECT_EQ(run.Finish().signal, SIGKILL);
      std::ifstream lock(lockPath, std::ios::binary);
      const std::string left{std::istreambuf_iterator<char>(lock), {}};
      // Passes when there is no file or when it holds the full 11 bytes; an empty or shorter one
      // fails. Reading through istreambuf_iterator does not change the stream's own state, so
      // !lock still tells only whether the file could be opened.
      EXPECT_TRUE(!lock || left.size() == 11) << "a partial lock file: \"" << left << '"';
    } else {
      run.CloseOutput();
      const ProgramRun::Result result = run.Finish();
      EXPECT_EQ(result.exitStatus, 3);
      EXPECT_EQ(result.err, "brannoc-cli: cannot write to standard output: Broken pipe\n");
      EXPECT_FALSE(std::filesystem::exists(lockPath)) << "the lock file was left";
    }
    // The filler is still on the line after the run's death and would stall the next run's write
    // as well.
    pty.TakeAvailable();
    const ProgramRun::Result next = Send({"--port", "1"});
    EXPECT_EQ(next.exitStatus, 0) << next.out << next.err;
    // Only the end is compared, since bytes from before this run may still come ahead of its
    // message.
    EXPECT_TRUE(pty.TakeReceived().ends_with(Message(Dravel)));
    EXPECT_FALSE(std::filesystem::exists(lockPath)) << "the next run left its lock file";
  }
}

}  // namespace
}  // namespace brannoc::test
