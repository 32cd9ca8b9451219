// brannoc-cli run, run as a user runs it, with pseudo-terminals standing in for a rig's lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ports/lock_file.h"
#include "tests/support/child_process.h"
#include "tests/support/open_watch.h"
#include "tests/support/program_run.h"
#include "tests/support/pty_pair.h"
#include "tests/support/supply_rules.h"
#include "transmit/messages.h"

namespace brannoc::test {
namespace {

using namespace std::chrono_literals;

const std::string kProgram = BRANNOC_CLI_PROGRAM;

std::string Message(int format) {
  return SampleMessageBytes(SampleMessages()[static_cast<std::size_t>(format)]);
}

std::string Repeated(const std::string& text, std::size_t times) {
  std::string all;
  for (std::size_t i = 0; i < times; ++i) all += text;
  return all;
}

// A [[line]] table; `extra` holds further keys, one a line.
std::string RigLine(const std::string& name, const PtyPair& pty, const std::string& extra) {
  return "[[line]]\nname = \"" + name + "\"\nport = \"" + pty.SlavePath() + "\"\n" + extra + "\n";
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// How many summary lines the line `name` printed.
std::size_t Summaries(const std::string& out, const std::string& name) {
  std::size_t count = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name + ": ") && line.find(" ticks") != std::string::npos) ++count;
  return count;
}

// Reads the far end until it holds at least `bytes`; what it holds then.
std::string ReceiveAtLeast(PtyPair& pty, std::size_t bytes, std::chrono::seconds patience = 10s) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (received.size() < bytes && std::chrono::steady_clock::now() < deadline) {
    received += pty.TakeAvailable();
    std::this_thread::sleep_for(5ms);
  }
  return received;
}

// How many ticks line `name`'s summary says were sent, checking that `ticks` fell due, none
// failed and every one was sent or skipped.
std::size_t SentBy(const std::string& out, const std::string& name, int ticks) {
  const std::regex summary(name + ": " + std::to_string(ticks) +
                           R"( ticks: (\d+) sent, (\d+) skipped, 0 failed)");
  std::smatch found;
  if (!std::regex_search(out, found, summary)) {
    ADD_FAILURE() << "no summary of " << ticks << " ticks for " << name << " in\n" << out;
    return 0;
  }
  const int sent = std::stoi(found[1]);
  EXPECT_EQ(sent + std::stoi(found[2]), ticks) << name;
  EXPECT_GT(sent, 0) << name;
  return static_cast<std::size_t>(sent);
}

// When line `name`'s first tick began, in seconds since 1970, from its JSON "time"; 0 if absent.
double FirstTickTime(const std::string& out, const std::string& name) {
  const std::regex first(R"(\{"line":")" + name +
                         R"(","tick":1,.*?"time":"(\d+)-(\d+)-(\d+)T(\d+):(\d+):(\d+\.\d+)Z")");
  std::smatch found;
  if (!std::regex_search(out, found, first)) return 0;
  std::tm parts{};
  parts.tm_year = std::stoi(found[1]) - 1900;
  parts.tm_mon = std::stoi(found[2]) - 1;
  parts.tm_mday = std::stoi(found[3]);
  parts.tm_hour = std::stoi(found[4]);
  parts.tm_min = std::stoi(found[5]);
  const double seconds = std::stod(found[6]);
  parts.tm_sec = static_cast<int>(seconds);
  return static_cast<double>(::timegm(&parts)) + (seconds - parts.tm_sec);
}

class RunProgramTest : public testing::Test {
 protected:
  void Write(const std::string& text) const { std::ofstream(rigPath) << text; }

  TempDir dir;
  const std::string rigPath = dir.File("rig.toml");
  PtyPair a, b, c;
};

TEST_F(RunProgramTest, EachLineDeliversItsOwnBytesOnItsOwnSchedule) {
  Write(
      RigLine("a", a, "message = \"dravel\"\nevery = \"20\"\ncount = 3") +
      RigLine("b", b, "message = \"vesk\"\nbaud = 19200\nframe = \"7E1\"\nevery = 35\ncount = 2") +
      RigLine("c", c, "message = \"zobrin\"\nframe = \"8O1\"\nevery = \"10\"\ncount = 5"));
  ProgramRun run(kProgram, {"run", rigPath});
  const ProgramRun::Result result = run.Finish();
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // On a busy machine a tick may still be going out when the next falls due, which is then
  // skipped: each line's far end holds exactly the messages its summary says were sent.
  EXPECT_EQ(a.TakeReceived(), Repeated(Message(Dravel), SentBy(result.out, "a", 3)));
  EXPECT_EQ(b.TakeReceived(), Repeated(Message(Vesk), SentBy(result.out, "b", 2)));
  EXPECT_EQ(c.TakeReceived(), Repeated(Message(Zobrin), SentBy(result.out, "c", 5)));
  EXPECT_EQ(Count(result.out, "a: "), 3u + 1);  // its ticks and its summary
  EXPECT_EQ(Count(result.out, "b: "), 2u + 1);
  EXPECT_EQ(Count(result.out, "c: "), 5u + 1);
}

TEST_F(RunProgramTest, JsonTicksNameTheirLine) {
  Write(RigLine("scale-1", a, "every = \"10\"\ncount = 2"));
  ProgramRun run(kProgram, {"run", "--json", rigPath});
  const ProgramRun::Result result = run.Finish();
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(Count(result.out, R"({"line":"scale-1","tick":)"), 2u) << result.out;
  EXPECT_EQ(Count(result.out, R"({"line":"scale-1","summary":)"), 1u) << result.out;
}

// Lines of a rig do not all tick at once: with three lines every 1.5 s, each first ticks a third
// of the interval (500 ms) after the one before it, in the file's order.
TEST_F(RunProgramTest, LinesTakeTurnsOverTheirInterval) {
  Write(RigLine("a", a, "every = \"1500\"\ncount = 1") +
        RigLine("b", b, "every = \"1500\"\ncount = 1") +
        RigLine("c", c, "every = \"1500\"\ncount = 1"));
  ProgramRun run(kProgram, {"run", "--json", rigPath});
  const ProgramRun::Result result = run.Finish();
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const double atA = FirstTickTime(result.out, "a");
  const double atB = FirstTickTime(result.out, "b");
  const double atC = FirstTickTime(result.out, "c");
  ASSERT_GT(atA * atB * atC, 0) << result.out;
  // Wide margins: each may start late on a busy machine, but not by half the spacing.
  EXPECT_GT(atB - atA, 0.25) << result.out;
  EXPECT_GT(atC - atB, 0.25) << result.out;
  EXPECT_LT(atC - atA, 1.5) << "all within the first interval\n" << result.out;
}

TEST_F(RunProgramTest, ABadLineStopsTheRigFromStartingAndNamesItsLine) {
  Write(RigLine("a", a, "every = \"10\"") + RigLine("b", b, "every = \"0\""));
  ProgramRun run(kProgram, {"run", rigPath});
  const ProgramRun::Result result = run.Finish();
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_NE(result.err.find(rigPath + ":8: every"), std::string::npos) << result.err;
  EXPECT_EQ(a.TakeReceived(), "");
}

TEST_F(RunProgramTest, ALineWhoseFarEndStopsReadingDoesNotHoldUpAnother) {
  ASSERT_GT(a.FillLine(), 0u);
  Write(RigLine("stuck", a, "message = \"vesk\"\nbaud = 115200\nevery = \"10\"") +
        RigLine("live", b, "message = \"dravel\"\nevery = \"10\""));
  ProgramRun run(kProgram, {"run", rigPath});
  const std::size_t wanted = 20 * Message(Dravel).size();
  const std::string received = ReceiveAtLeast(b, wanted);
  EXPECT_GE(received.size(), wanted);
  run.Signal(SIGTERM);
  const ProgramRun::Result result = run.Finish();
  EXPECT_NE(result.out.find("live: "), std::string::npos);
  EXPECT_NE(result.out.find("stuck: "), std::string::npos);  // its summary at least
}

TEST_F(RunProgramTest, ReloadStartsAddedLinesStopsRemovedOnesAndKeepsTheRest) {
  Write(RigLine("a", a, "every = \"20\"") + RigLine("b", b, "every = \"20\""));
  ProgramRun run(kProgram, {"run", rigPath});
  ASSERT_FALSE(ReceiveAtLeast(a, 1).empty());
  ASSERT_FALSE(ReceiveAtLeast(b, 1).empty());
  Write(RigLine("a", a, "every = \"20\"") + RigLine("c", c, "every = \"20\""));
  run.Signal(SIGHUP);
  ASSERT_FALSE(ReceiveAtLeast(c, 1).empty()) << "the added line did not start";
  // b is stopped before c starts: nothing reaches it from now on.
  b.TakeReceived();
  ReceiveAtLeast(c, 5 * Message(Dravel).size());
  EXPECT_EQ(b.TakeReceived(), "");

  run.Signal(SIGTERM);
  const ProgramRun::Result result = run.Finish();
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  const std::string& out = result.out;
  // Each line's summary once: a ran on through the reload, b was stopped by it, c by SIGTERM.
  EXPECT_EQ(Summaries(out, "a"), 1u) << out;
  EXPECT_EQ(Summaries(out, "b"), 1u) << out;
  EXPECT_EQ(Summaries(out, "c"), 1u) << out;
  EXPECT_EQ(Count(out, " ticks (stopped)"), 3u) << out;
  EXPECT_LT(out.rfind("\nb: "), out.find("\nc: ")) << "c started before b had stopped";
  EXPECT_NE(result.err.find("1 kept, 1 stopped, 1 started"), std::string::npos) << result.err;
}

TEST_F(RunProgramTest, AHeldLineBesideALineOpenedAtEveryTickBothDeliverExactly) {
  const OpenWatch heldOpens(a.SlavePath()), tickOpens(b.SlavePath());
  Write(RigLine("held", a, "hold = true\nevery = \"10\"\ncount = 20") +
        RigLine("ticked", b, "every = \"10\"\ncount = 20"));
  ProgramRun run(kProgram, {"run", rigPath});
  const ProgramRun::Result result = run.Finish(30s);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(a.TakeReceived(), Repeated(Message(Dravel), SentBy(result.out, "held", 20)));
  const std::size_t ticked = SentBy(result.out, "ticked", 20);
  EXPECT_EQ(b.TakeReceived(), Repeated(Message(Dravel), ticked));
  EXPECT_EQ(heldOpens.Opens(), 1);
  EXPECT_EQ(tickOpens.Opens(), static_cast<int>(ticked));
}

// A reload that changes a held line's baud restarts it: its port is closed and opened again at
// the new rate. A held line the reload leaves alone keeps its port.
TEST_F(RunProgramTest, ReloadReopensAChangedHeldLineAtItsNewRateAndLeavesTheOtherOpen) {
  const OpenWatch changedOpens(a.SlavePath()), keptOpens(c.SlavePath());
  const auto rig = [&](const char* baud) {
    return RigLine("changed", a, std::string("hold = true\nevery = \"20\"\nbaud = ") + baud) +
           RigLine("kept", c, "hold = true\nevery = \"20\"");
  };
  const auto outputRate = [](const PtyPair& pty) {
    termios line{};
    ::tcgetattr(pty.Slave(), &line);
    return ::cfgetospeed(&line);
  };
  Write(rig("9600"));
  ProgramRun run(kProgram, {"run", rigPath});
  ASSERT_FALSE(ReceiveAtLeast(a, 1).empty());
  ASSERT_FALSE(ReceiveAtLeast(c, 1).empty());
  EXPECT_EQ(outputRate(a), static_cast<speed_t>(B9600));

  Write(rig("19200"));
  run.Signal(SIGHUP);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (changedOpens.Opens() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  a.TakeAvailable();
  ASSERT_FALSE(ReceiveAtLeast(a, Message(Dravel).size()).empty());
  EXPECT_EQ(outputRate(a), static_cast<speed_t>(B19200));
  ReceiveAtLeast(c, 3 * Message(Dravel).size());

  run.Signal(SIGTERM);
  const ProgramRun::Result result = run.Finish(20s);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.err.find("1 kept, 1 stopped, 1 started"), std::string::npos) << result.err;
  EXPECT_EQ(changedOpens.Opens(), 2);
  EXPECT_EQ(keptOpens.Opens(), 1);
}

// Files that are no rig file, and a rig whose template is no file: refused at once (exit 2) with
// the reason, never a crash, a wait in open() or memory filled.
TEST_F(RunProgramTest, RefusesWhatIsNoRegularFileAtOnce) {
  const std::string fifo = dir.File("fifo.toml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string folderTemplate = dir.File("folder-template.toml");
  std::ofstream(folderTemplate) << RigLine("t", a, "every = \"1s\"\ntemplate = \"/tmp\"");
  struct RefusedRig {
    std::string path;
    std::string error;
  };
  const RefusedRig cases[] = {
      {dir.Path(), dir.Path() + ": cannot read the rig file: Is a directory.\n"},
      {fifo, fifo + ": cannot read the rig file: not a regular file.\n"},
      {"/dev/zero", "/dev/zero: cannot read the rig file: not a regular file.\n"},
      {folderTemplate,
       folderTemplate + ":5: template: cannot read the template file /tmp: Is a directory.\n"},
  };
  for (const RefusedRig& c : cases) {
    SCOPED_TRACE(c.path);
    ProgramRun run(kProgram, {"run", c.path});
    const ProgramRun::Result result = run.Finish();
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.err, c.error);
  }
}

// The rig file replaced by a FIFO between reloads: the reload refuses it without waiting for a
// writer, the lines go on, and SIGTERM still ends the rig.
TEST_F(RunProgramTest, AReloadOfAFifoIsRefusedAndTheRigStillStops) {
  Write(RigLine("a", a, "every = \"20\""));
  ProgramRun run(kProgram, {"run", rigPath});
  ASSERT_FALSE(ReceiveAtLeast(a, 1).empty());
  std::filesystem::remove(rigPath);
  ASSERT_EQ(::mkfifo(rigPath.c_str(), 0644), 0);
  run.Signal(SIGHUP);
  EXPECT_TRUE(run.WaitForError(rigPath + ": cannot read the rig file: not a regular file. The "
                                         "lines running go on."));
  a.TakeReceived();
  ASSERT_FALSE(ReceiveAtLeast(a, 1).empty()) << "the line stopped";
  run.Signal(SIGTERM);
  const ProgramRun::Result result = run.Finish();
  EXPECT_EQ(result.exitStatus, 0) << result.err;
}

// A line's template edited and the rig reloaded: the line restarts with the new template.
TEST_F(RunProgramTest, AReloadAfterATemplateChangedRestartsItsLine) {
  const std::string templatePath = dir.File("line.tpl");
  std::ofstream(templatePath) << "old\\n";
  Write(RigLine("a", a, "every = \"20\"\ntemplate = \"" + templatePath + "\""));
  ProgramRun run(kProgram, {"run", rigPath});
  ASSERT_EQ(ReceiveAtLeast(a, 4).substr(0, 4), "old\n");
  std::ofstream(templatePath) << "new\\n";
  run.Signal(SIGHUP);
  EXPECT_TRUE(run.WaitForError("0 kept, 1 stopped, 1 started"));
  // Once the restarted line has sent, nothing but the new message arrives.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string received;
  while (received.find("new\n") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    received += ReceiveAtLeast(a, 1, 1s);
  a.TakeReceived();
  EXPECT_EQ(ReceiveAtLeast(a, 8).substr(0, 8), "new\nnew\n");
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Finish().exitStatus, 0);
}

// Writes `request` at the far end; what comes back up to the first end of line, or what came
// before `patience` ran out.
std::string Ask(PtyPair& pty, const std::string& request,
                std::chrono::milliseconds patience = 10s) {
  pty.TakeAvailable();
  EXPECT_EQ(::write(pty.Master(), request.data(), request.size()),
            static_cast<ssize_t>(request.size()));
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (reply.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    reply += pty.TakeAvailable();
    std::this_thread::sleep_for(2ms);
  }
  return reply;
}

// Asks `request` until `reply` comes (a line opens its port, or takes new rules up, a moment
// after it is told to); the last reply.
std::string AskUntil(PtyPair& pty, const std::string& request, const std::string& reply) {
  std::string got;
  for (int tries = 0; tries < 100 && got != reply; ++tries) got = Ask(pty, request, 200ms);
  // Requests asked before the line answered may be answered late: let them come.
  std::this_thread::sleep_for(300ms);
  pty.TakeAvailable();
  return got;
}

// A reload that changes only an answering line's rules keeps the line and its port: the new rules
// answer, and the state that rules which did not change own keeps its value.
TEST_F(RunProgramTest, AReloadOfChangedRulesKeepsTheLineItsPortAndItsState) {
  const OpenWatch opens(a.SlavePath());
  const std::string rules = dir.File("psu.toml");
  std::ofstream(rules) << kSupplyRules;
  Write(RigLine("psu", a, "rules = \"" + rules + "\""));
  ProgramRun run(kProgram, {"run", rigPath});
  ASSERT_EQ(AskUntil(a, "VOLT?\n", "0\n"), "0\n");
  Ask(a, "VOLT 5\n", 100ms);
  EXPECT_EQ(Ask(a, "VOLT?\n"), "5\n");

  std::ofstream(rules) << kSupplyRules << "[[rule]]\nname = \"ping\"\nexact = 'PING'\n"
                       << "reply = 'PONG\\n'\n";
  run.Signal(SIGHUP);
  EXPECT_EQ(AskUntil(a, "PING\n", "PONG\n"), "PONG\n");
  EXPECT_EQ(Ask(a, "VOLT?\n"), "5\n");

  run.Signal(SIGTERM);
  const ProgramRun::Result result = run.Finish();
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.err.find("1 kept (1 with new rules), 0 stopped, 0 started"), std::string::npos)
      << result.err;
  EXPECT_NE(result.out.find("psu: rules reloaded from"), std::string::npos) << result.out;
  EXPECT_EQ(opens.Opens(), 1);
}

// A port path and a holder's process name that are not UTF-8 (a Latin-1 byte in the one, bytes
// no encoding has in the other) end no line: every line keeps sending or failing as its port says,
// and every line of JSON is valid, the stray bytes replaced by U+FFFD.
TEST_F(RunProgramTest, BytesThatAreNotUtf8EndNoLineAndTheJsonStaysValid) {
  const std::string link = dir.File("port\xe9");
  std::filesystem::create_symlink(a.SlavePath(), link);
  const char* const mapped = std::getenv("BRANNOC_COM1");
  const std::string before = mapped ? mapped : "";
  ::setenv("BRANNOC_COM1", link.c_str(), 1);
  const std::string held = b.SlavePath();
  const WaitingChild holder([&held] {
    const int fd = ::open(held.c_str(), O_RDWR | O_NOCTTY);
    return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
           ::prctl(PR_SET_NAME, "hold\xff\xfe", 0, 0, 0) == 0;
  });
  Write("[[line]]\nname = \"a\"\nport = \"COM1\"\nevery = \"10\"\ncount = 3\n" +
        RigLine("b", b, "every = \"10\"\ncount = 3") +
        RigLine("c", c, "every = \"10\"\ncount = 3"));
  ProgramRun run(kProgram, {"run", "--json", rigPath});
  const ProgramRun::Result result = run.Finish();
  ::setenv("BRANNOC_COM1", before.c_str(), 1);

  EXPECT_EQ(result.exitStatus, 1) << result.err << result.out;  // b's ticks fail: its port is held
  std::map<std::string, int> ticks, summaries;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    const auto json = nlohmann::json::parse(line, nullptr, false);  // strict about UTF-8
    ASSERT_FALSE(json.is_discarded()) << line;
    const std::string name = json["line"];
    if (json.contains("summary")) {
      ++summaries[name];
      continue;
    }
    ++ticks[name];
    // On a loaded machine a tick may fall due while the one before still goes out.
    if (json["outcome"] == "skipped") continue;
    if (name == "a") {
      EXPECT_EQ(json["outcome"], "sent") << line;
      EXPECT_EQ(json["device"], dir.File("port\xef\xbf\xbd")) << line;
    }
    if (name == "b") {
      EXPECT_EQ(json["outcome"], "port-busy") << line;
      EXPECT_NE(json["advice"].get<std::string>().find("hold\xef\xbf\xbd\xef\xbf\xbd"),
                std::string::npos)
          << line;
    }
    if (name == "c") {
      EXPECT_EQ(json["outcome"], "sent") << line;
    }
  }
  for (const char* name : {"a", "b", "c"}) {
    EXPECT_EQ(ticks[name], 3) << name;
    EXPECT_EQ(summaries[name], 1) << name;
  }
}

// `run RIG | head -1`: the reader goes after the first line; the rig ends as SIGTERM ends it,
// says so once, leaves no lock file, and the next run sends on the same port.
TEST_F(RunProgramTest, AClosedOutputEndsTheRigAndFreesItsPorts) {
  Write(RigLine("a", a, "every = \"10\"") + RigLine("b", b, "every = \"10\""));
  ProgramRun run(kProgram, {"run", rigPath});
  ASSERT_TRUE(run.WaitForLines(1));
  run.CloseOutput();
  const ProgramRun::Result result = run.Finish();
  EXPECT_EQ(result.exitStatus, 3);
  EXPECT_EQ(result.err, "brannoc-cli: cannot write to standard output: Broken pipe\n");
  for (const PtyPair* pty : {&a, &b})
    EXPECT_FALSE(
        std::filesystem::exists(ports::LockFilePath(pty->SlavePath(), ports::DefaultLockFolder())));

  Write(RigLine("a", a, "every = \"10\"\ncount = 1"));
  a.TakeAvailable();
  ProgramRun next(kProgram, {"run", rigPath});
  const ProgramRun::Result again = next.Finish();
  EXPECT_EQ(again.exitStatus, 0) << again.out << again.err;
  EXPECT_TRUE(a.TakeReceived().ends_with(Message(Dravel)));
}

// A pseudo-terminal has no modem lines to hold low: each line's text output says so once, on its
// first tick, as --json says it in "note".
TEST_F(RunProgramTest, EachLineShowsItsNoteOnceInTheText) {
  Write(RigLine("a", a, "every = \"10\"\ncount = 3\ndtr = \"off\"") +
        RigLine("b", b, "every = \"10\"\ncount = 3\ndtr = \"off\""));
  ProgramRun run(kProgram, {"run", rigPath});
  const ProgramRun::Result result = run.Finish();
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  const std::regex noted("^(a|b): .*; note: .*DTR.*$", std::regex::multiline);
  EXPECT_EQ(std::distance(std::sregex_iterator(result.out.begin(), result.out.end(), noted),
                          std::sregex_iterator()),
            2)
      << result.out;
  EXPECT_EQ(Count(result.out, "; note: "), 2u) << result.out;
}

// brannoc-cli run under a limit of `processes` on its user's processes and threads. Root is not
// held to that limit (the kernel lets CAP_SYS_RESOURCE pass it), so a test run as root runs the
// program as a user of its own, who then needs to read the rig and open the ports. The limit counts
// every thread of that user on the machine, so tests that run at once each take a user no other
// process has.
class ThreadLimitTest : public RunProgramTest {
 protected:
  static constexpr int kProcesses = 12;

  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    user_ = name.find("Reload") != std::string::npos ? 64991 : 64990;
    if (::geteuid() != 0) return;
    ::chmod(dir.Path().c_str(), 0755);
    for (const PtyPair* pty : {&a, &b, &c})
      ASSERT_EQ(::chown(pty->SlavePath().c_str(), user_, user_), 0);
  }

  std::vector<std::string> Limited(std::vector<std::string> arguments) const {
    std::vector<std::string> command = {"/usr/bin/prlimit",
                                        "--nproc=" + std::to_string(kProcesses)};
    if (::geteuid() == 0)
      command.insert(command.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(user_),
                                     "--regid=" + std::to_string(user_), "--clear-groups"});
    command.push_back(kProgram);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
  }

  // Lines l0, l1, ... on `pty`, each sending once, a few milliseconds apart.
  static std::string ManyLines(int count, const PtyPair& pty) {
    std::string rig;
    for (int i = 0; i < count; ++i)
      rig += RigLine("l" + std::to_string(i), pty, "every = \"2000\"\ncount = 1");
    return rig;
  }

  uid_t user_ = 0;

  std::string Refusal(const std::string& name) const {
    return "line \"" + name +
           "\" cannot start: the system gives no more threads (Resource temporarily unavailable)";
  }
};

// The lines the system has threads for run; each other one is refused with words.
TEST_F(ThreadLimitTest, ALineWithoutAThreadIsRefusedAndTheOthersRun) {
  Write(ManyLines(30, a));
  const std::vector<std::string> command = Limited({"run", rigPath});
  ProgramRun run(command.front(), {command.begin() + 1, command.end()});
  const ProgramRun::Result result = run.Finish(30s);
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  EXPECT_NE(result.err.find("brannoc-cli run: " + Refusal("l29") +
                            "; the other lines run. Raise the limit on processes (ulimit -u) "
                            "or run fewer lines.\n"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.out.find("l0: 1 tick: 1 sent, 0 skipped, 0 failed\n"), std::string::npos)
      << result.out;
  EXPECT_EQ(Count(result.out, "l29: "), 0u) << result.out;
}

// A reload whose added lines the system has no threads for changes nothing: the running lines go
// on as they were, and none of the new ones ticks.
TEST_F(ThreadLimitTest, AReloadWithoutThreadsForItsLinesLeavesTheRunningOnes) {
  const std::string two = RigLine("a", a, "every = \"20\"") + RigLine("b", b, "every = \"20\"");
  Write(two);
  const std::vector<std::string> command = Limited({"run", rigPath});
  ProgramRun run(command.front(), {command.begin() + 1, command.end()});
  ASSERT_FALSE(ReceiveAtLeast(a, 1).empty());
  Write(two + ManyLines(30, c));
  run.Signal(SIGHUP);
  ASSERT_TRUE(run.WaitForError("is not applied")) << "no word of the reload";
  a.TakeReceived();
  b.TakeReceived();
  EXPECT_FALSE(ReceiveAtLeast(a, 3 * Message(Dravel).size()).empty()) << "a stopped";
  EXPECT_FALSE(ReceiveAtLeast(b, 3 * Message(Dravel).size()).empty()) << "b stopped";

  run.Signal(SIGTERM);
  const ProgramRun::Result result = run.Finish(30s);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // Which new line met the limit first depends on the machine; the words around it do not.
  const std::regex refusal(rigPath +
                           ": line \"l[0-9]+\" cannot start: the system gives no more threads "
                           "\\(Resource temporarily unavailable\\), so the file read again is "
                           "not applied\\. The lines running go on\\.\n");
  EXPECT_TRUE(std::regex_search(result.err, refusal)) << result.err;
  EXPECT_EQ(Summaries(result.out, "a"), 1u) << result.out;
  EXPECT_EQ(Summaries(result.out, "b"), 1u) << result.out;
  EXPECT_EQ(Count(result.out, "l0: "), 0u) << result.out;
  EXPECT_EQ(c.TakeAvailable(), "");
}

// A name with control characters is written as JSON would write it, not sent to the terminal.
TEST_F(RunProgramTest, ControlCharactersOfANameAreEscaped) {
  std::ofstream(rigPath) << "[[line]]\nname = \"a\\u001b[2Jb\"\nport = \"" << a.SlavePath()
                         << "\"\nevery = \"10\"\ncount = 1\n";
  ProgramRun run(kProgram, {"run", rigPath});
  const ProgramRun::Result result = run.Finish();
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << result.out;
  EXPECT_EQ(Count(result.out, "a\\u001b[2Jb: "), 2u) << result.out;
}

}  // namespace
}  // namespace brannoc::test
