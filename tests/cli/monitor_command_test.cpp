// brannoc-cli monitor --virtual, run as a user runs it, fed by the core's own ticks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial/line_owner.h"
#include "tests/support/child_process.h"
#include "tests/support/program_run.h"
#include "tests/support/pty_pair.h"
#include "tests/support/system_serial.h"
#include "tests/support/tick_settings.h"
#include "transmit/messages.h"
#include "transmit/tick.h"

namespace brannoc::test {
namespace {

using Json = nlohmann::json;

// Texts the monitor refuses before it opens anything, with exactly these words.
TEST(MonitorProgramTest, RefusesBadOptionTextsWithExitStatusTwo) {
  struct Refused {
    std::vector<std::string> arguments;  // after "monitor --virtual"
    std::string error;                   // standard error's first line
  };
  const Refused cases[] = {
      {{"--gap", "nan"}, "--gap: nan is not a number"},
      {{"--gap", "0"}, "--gap: must be greater than 0"},
      {{"--gap", "1e300"}, "--gap: must be at most 60000 ms"},
      {{"--gap", "9.3e12"}, "--gap: must be at most 60000 ms"},
      {{"--gap", "inf"}, "--gap: must be at most 60000 ms"},
      {{"--template", ""}, "--template: must not be empty"},
      {{"--template", "/tmp"},
       "brannoc-cli monitor: cannot read the template file /tmp: Is a directory"},
      {{"--template", "/dev/zero"},
       "brannoc-cli monitor: cannot read the template file /dev/zero: not a regular file"},
  };
  for (const Refused& c : cases) {
    std::vector<std::string> arguments{"monitor", "--virtual"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    SCOPED_TRACE(testing::PrintToString(arguments));
    ProgramRun monitor(BRANNOC_CLI_PROGRAM, arguments);
    const ProgramRun::Result result = monitor.Finish();
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.error);
    EXPECT_EQ(result.out, "");
  }
}

TEST(MonitorProgramTest, NamesEachSampleMessageSentToTheVirtualLineAndRemovesItAtTheEnd) {
  char folderTemplate[] = "/tmp/brannoc-monitor-test-XXXXXX";
  ASSERT_NE(::mkdtemp(folderTemplate), nullptr);
  const std::filesystem::path folder = folderTemplate;
  // The child inherits it; in a fresh folder the first line is line1.
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  ProgramRun monitor(BRANNOC_CLI_PROGRAM, {"monitor", "--virtual", "--json"});
  ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(monitor.WaitForLines(1));
  const std::filesystem::path line = folder / "brannoc" / "line1";
  ASSERT_TRUE(std::filesystem::is_symlink(line));

  SenderState state;
  state.sending = true;
  TickSettings settings;
  settings.port = line.string();
  for (int format : {Dravel, Vesk, Zobrin}) {
    settings.format = format;
    RunTick(settings, state, SystemSerial());
    // Well beyond the 5 ms quiet gap, so each tick is a message of its own.
    ::usleep(100'000);
  }
  monitor.Signal(SIGTERM);
  const ProgramRun::Result result = monitor.Finish();

  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(line)));
  std::istringstream out(result.out);
  std::string text;
  ASSERT_TRUE(std::getline(out, text));
  EXPECT_EQ(Json::parse(text).at("virtual_line"), line.string());
  std::vector<std::string> names;
  while (std::getline(out, text)) {
    const Json message = Json::parse(text);
    EXPECT_EQ(message.at("match"), "exact") << text;
    names.push_back(message.at("name").is_string() ? message.at("name").get<std::string>() : "?");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Dravel", "Vesk", "Zobrin"}));
  std::filesystem::remove_all(folder);
}

// `monitor --virtual | head -1`: the reader goes after the line's name; the next message ends the
// monitor in order, as SIGTERM does, so that its virtual line is removed, and says why once.
TEST(MonitorProgramTest, AClosedOutputEndsTheMonitorAndRemovesItsVirtualLine) {
  char folderTemplate[] = "/tmp/brannoc-monitor-test-XXXXXX";
  ASSERT_NE(::mkdtemp(folderTemplate), nullptr);
  const std::filesystem::path folder = folderTemplate;
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  ProgramRun monitor(BRANNOC_CLI_PROGRAM, {"monitor", "--virtual"});
  ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(monitor.WaitForLines(1));
  const std::filesystem::path line = folder / "brannoc" / "line1";
  ASSERT_TRUE(std::filesystem::is_symlink(line));
  monitor.CloseOutput();

  SenderState state;
  state.sending = true;
  TickSettings settings;
  settings.port = line.string();
  RunTick(settings, state, SystemSerial());
  const ProgramRun::Result result = monitor.Finish();

  EXPECT_EQ(result.exitStatus, 3);
  EXPECT_EQ(result.err, "brannoc-cli: cannot write to standard output: Broken pipe\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(line)));
  std::filesystem::remove_all(folder);
}

// Closing the terminal a monitor runs in hangs it up: the monitor, the session's leader on a
// pseudo-terminal it has as its controlling terminal, gets SIGHUP when the terminal's other end
// closes. It ends in order as on SIGTERM and removes its line's name and record.
TEST(MonitorProgramTest, ItsTerminalClosingEndsTheMonitorAndRemovesItsVirtualLine) {
  char folderTemplate[] = "/tmp/brannoc-monitor-test-XXXXXX";
  ASSERT_NE(::mkdtemp(folderTemplate), nullptr);
  const std::filesystem::path folder = folderTemplate;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char slave[128];
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master) | ::unlockpt(master) | ::ptsname_r(master, slave, sizeof slave), 0);
  const std::string runtime = "XDG_RUNTIME_DIR=" + folder.string();
  const char* program = BRANNOC_CLI_PROGRAM;

  const pid_t pid = ::fork();
  if (pid == 0) {
    // A session of its own whose controlling terminal is the slave, opened without O_NOCTTY.
    ::signal(SIGHUP, SIG_DFL);
    if (::setsid() < 0) ::_exit(120);
    const int terminal = ::open(slave, O_RDWR);
    const int null = ::open("/dev/null", O_WRONLY);
    if (terminal < 0 || null < 0 || ::dup2(terminal, 0) < 0 || ::dup2(null, 1) < 0 ||
        ::dup2(null, 2) < 0)
      ::_exit(121);
    char* const argv[] = {const_cast<char*>(program), const_cast<char*>("monitor"),
                          const_cast<char*>("--virtual"), nullptr};
    char* const envp[] = {const_cast<char*>(runtime.c_str()), nullptr};
    ::execve(program, argv, envp);
    ::_exit(122);
  }
  ASSERT_GT(pid, 0);
  const std::filesystem::path line = folder / "brannoc" / "line1";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(folder / "brannoc" / "line1.owner") &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(std::filesystem::is_symlink(line));
  ::close(master);  // the terminal goes away

  int status = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline + std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (ended == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the monitor did not end";
  }
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(line)));
  EXPECT_FALSE(std::filesystem::exists(folder / "brannoc" / "line1.owner"));
  std::filesystem::remove_all(folder);
}

// A line name left by a monitor that was killed, whose terminal number someone else's terminal
// now has: a sender is refused rather than writing into it.
TEST(MonitorProgramTest, ASenderIsRefusedTheNameOfALineWhoseMonitorHasEnded) {
  char folderTemplate[] = "/tmp/brannoc-monitor-test-XXXXXX";
  ASSERT_NE(::mkdtemp(folderTemplate), nullptr);
  const std::filesystem::path folder = folderTemplate;
  PtyPair stranger;
  const std::filesystem::path line = folder / "line1";
  std::filesystem::create_symlink(stranger.SlavePath(), line);
  struct stat terminal {};
  ASSERT_EQ(::stat(stranger.SlavePath().c_str(), &terminal), 0);
  std::ofstream(folder / "line1.owner")
      << serial::OwnerRecordText({.pid = ReapedPid(), .startTime = 1, .pty = terminal.st_rdev});

  ProgramRun run(BRANNOC_CLI_PROGRAM, {"send", "--port", line.string()});
  const ProgramRun::Result result = run.Finish();
  EXPECT_EQ(result.exitStatus, 1) << result.out << result.err;
  EXPECT_NE(result.out.find("the virtual line " + line.string() +
                            " has ended (its monitor is gone), and its terminal may now be "
                            "someone else's: start the monitor again and use the name it prints"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(stranger.TakeAvailable(), "");
  std::filesystem::remove_all(folder);
}

// A device read through the serial backend, as on Windows: what waited on the line before the
// monitor is dropped, what comes after is one named message per burst.
TEST(MonitorProgramTest, ReadsADeviceThroughTheSerialBackendFromTheMomentItIsSetUp) {
  PtyPair line;
  const std::string waiting = "left over from before";
  ASSERT_EQ(::write(line.Master(), waiting.data(), waiting.size()),
            static_cast<ssize_t>(waiting.size()));
  ProgramRun monitor(BRANNOC_CLI_PROGRAM, {"monitor", line.SlavePath(), "--json"});
  ASSERT_TRUE(monitor.WaitForLines(1));
  const std::string dravel = SampleMessageBytes(SampleMessages()[0]);
  ASSERT_EQ(::write(line.Master(), dravel.data(), dravel.size()),
            static_cast<ssize_t>(dravel.size()));
  ASSERT_TRUE(monitor.WaitForLines(2));
  monitor.Signal(SIGTERM);
  const ProgramRun::Result result = monitor.Finish();

  EXPECT_EQ(result.exitStatus, 0) << result.err;
  std::istringstream out(result.out);
  std::string text;
  ASSERT_TRUE(std::getline(out, text));
  EXPECT_EQ(Json::parse(text).at("device"), line.SlavePath());
  ASSERT_TRUE(std::getline(out, text));
  const Json message = Json::parse(text);
  EXPECT_EQ(message.at("name"), "Dravel") << text;
  EXPECT_EQ(message.at("match"), "exact") << text;
  EXPECT_FALSE(std::getline(out, text)) << result.out;
}

// The far end going away (a USB adapter pulled out) ends the monitor with the reason.
TEST(MonitorProgramTest, ADeviceThatHangsUpEndsTheMonitorWithTheReason) {
  PtyPair line;
  ProgramRun monitor(BRANNOC_CLI_PROGRAM, {"monitor", line.SlavePath(), "--quiet-status"});
  ASSERT_TRUE(monitor.WaitForLines(1));
  line.CloseMaster();
  const ProgramRun::Result result = monitor.Finish();
  EXPECT_EQ(result.exitStatus, 1) << result.out;
  EXPECT_EQ(result.err.rfind("brannoc-cli monitor: cannot read the line: ", 0), 0u) << result.err;
}

// A template sent by `send` and checked by `monitor --template`: every message fits, except the
// ones the fault spoils, every tenth.
TEST(MonitorProgramTest, ChecksATemplatedStreamAndFindsEveryTenthChecksumSpoilt) {
  char folderTemplate[] = "/tmp/brannoc-monitor-test-XXXXXX";
  ASSERT_NE(::mkdtemp(folderTemplate), nullptr);
  const std::filesystem::path folder = folderTemplate;
  const std::string templateFile = (folder / "line.tpl").string();
  std::ofstream(templateFile) << "${begin}RIG,{counter:05},{ramp:0..9 step 1}{end}*{xor8}\\r\\n";
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  ProgramRun monitor(BRANNOC_CLI_PROGRAM,
                     {"monitor", "--virtual", "--json", "--template", templateFile});
  ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(monitor.WaitForLines(1));
  const std::filesystem::path line = folder / "brannoc" / "line1";
  ASSERT_TRUE(std::filesystem::is_symlink(line));

  ProgramRun send(BRANNOC_CLI_PROGRAM,
                  {"send", "--port", line.string(), "--template", templateFile, "--fault",
                   "checksum/every=10", "--every", "50", "--count", "20", "--quiet"});
  const ProgramRun::Result sent = send.Finish();
  EXPECT_EQ(sent.exitStatus, 0) << sent.err;
  ::usleep(100'000);  // well beyond the quiet gap: the last message is complete
  monitor.Signal(SIGTERM);
  const ProgramRun::Result result = monitor.Finish();
  EXPECT_EQ(result.exitStatus, 0) << result.err;

  // The counter is the tick, and the fault spoils ticks 10, 20, ...: each message is judged by
  // its own counter, so a tick skipped on a busy machine changes nothing, and two messages read
  // together (a monitor starved past the 50 ms between them) are one message of a bad shape,
  // judged neither way.
  std::istringstream out(result.out);
  std::string text;
  ASSERT_TRUE(std::getline(out, text));  // the line's name
  const std::regex counterField("RIG,([0-9]{5}),");
  std::size_t judged = 0, spoilt = 0;
  while (std::getline(out, text)) {
    const Json message = Json::parse(text);
    const std::string fit = message.at("template");
    const std::string shown = message.at("text");
    std::smatch counter;
    if ((fit != "good" && fit != "bad checksum") ||
        !std::regex_search(shown, counter, counterField))
      continue;
    const bool tenth = std::stoul(counter[1]) % 10 == 0;
    EXPECT_EQ(fit, tenth ? "bad checksum" : "good") << text;
    ++judged;
    spoilt += tenth;
  }
  EXPECT_GE(judged, 10u) << result.out;
  EXPECT_GE(spoilt, 1u) << result.out;
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace brannoc::test
