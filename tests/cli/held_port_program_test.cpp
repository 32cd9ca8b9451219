// brannoc-cli send with the port held for the run, modem lines held low and bytes paced, run as a
// user runs it onto pseudo-terminals; opens are counted from outside the program.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/open_watch.h"
#include "tests/support/program_run.h"
#include "tests/support/pty_pair.h"
#include "transmit/messages.h"

namespace brannoc::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
namespace fs = std::filesystem;

const std::string kProgram = BRANNOC_CLI_PROGRAM;
const std::string kDravel = SampleMessageBytes(SampleMessages()[Dravel]);

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Repeated(const std::string& text, std::size_t times) {
  std::string all;
  for (std::size_t i = 0; i < times; ++i) all += text;
  return all;
}

// Reads the far end until it holds at least `bytes`; what it holds then.
std::string ReceiveAtLeast(PtyPair& pty, std::size_t bytes, std::chrono::seconds patience = 20s) {
  std::string received;
  const auto deadline = Clock::now() + patience;
  while (received.size() < bytes && Clock::now() < deadline) {
    received += pty.TakeAvailable();
    std::this_thread::sleep_for(5ms);
  }
  return received;
}

std::vector<std::string> Send(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "send");
  return arguments;
}

class HeldPortProgramTest : public testing::Test {
 protected:
  void SetUp() override { pty.MapAs('1'); }
  PtyPair pty;
};

TEST_F(HeldPortProgramTest, HoldOpensTheDeviceOnceForTheRunAndEveryByteArrives) {
  const OpenWatch watch(pty.SlavePath());
  ProgramRun run(kProgram,
                 Send({"--port", "1", "--hold", "--every", "10", "--count", "200", "--json"}));
  // 200 messages are more than the line's buffers hold: the far end reads as they come.
  std::string received;
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      received += pty.TakeAvailable();
      std::this_thread::sleep_for(2ms);
    }
  });
  const ProgramRun::Result result = run.Finish(60s);
  reader = {};
  ASSERT_EQ(result.exitStatus, 0) << result.err << result.out.substr(result.out.size() - 2000);
  const Json summary = Json::parse(Lines(result.out).back())["summary"];
  EXPECT_EQ(summary["ticks"], 200);
  EXPECT_EQ(summary["failed"], 0);
  EXPECT_EQ(summary["reopened"], 0);
  const std::size_t sent = summary["sent"].get<std::size_t>();
  EXPECT_GT(sent, 0u);
  received += pty.TakeReceived();
  EXPECT_EQ(received, Repeated(kDravel, sent));
  EXPECT_EQ(watch.Opens(), 1);
}

TEST_F(HeldPortProgramTest, WithoutHoldEveryTickOpensTheDevice) {
  const OpenWatch watch(pty.SlavePath());
  ProgramRun run(kProgram, Send({"--port", "1", "--every", "20", "--count", "5", "--json"}));
  const ProgramRun::Result result = run.Finish(30s);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const auto sent = Json::parse(Lines(result.out).back())["summary"]["sent"].get<int>();
  EXPECT_EQ(watch.Opens(), sent);
}

// The device behind the port's name goes and another takes its place, as a board unplugged and
// plugged back in: the held port fails as vanished, and the next tick opens the new device.
TEST_F(HeldPortProgramTest, ADeviceReplacedMidRunIsReopenedAndFed) {
  TempDir dir;
  const std::string link = dir.File("ttyACM0");
  fs::create_symlink(pty.SlavePath(), link);
  ::setenv("BRANNOC_COM1", link.c_str(), 1);
  PtyPair replacement;
  ProgramRun run(kProgram, Send({"--port", "1", "--hold", "--every", "20"}));
  ASSERT_GE(ReceiveAtLeast(pty, kDravel.size()).size(), kDravel.size());

  fs::remove(link);
  fs::create_symlink(replacement.SlavePath(), link);
  pty.CloseMaster();
  const std::string fed = ReceiveAtLeast(replacement, 3 * kDravel.size());
  run.Signal(SIGTERM);
  const ProgramRun::Result result = run.Finish(20s);
  EXPECT_EQ(result.exitStatus, 1) << "the tick that found the device gone failed";
  ASSERT_GE(fed.size(), 3 * kDravel.size()) << result.out;
  EXPECT_EQ(fed.substr(0, 3 * kDravel.size()), Repeated(kDravel, 3)) << "whole messages";

  const std::vector<std::string> lines = Lines(result.out);
  const auto said = [&](const std::string& words) {
    return std::ranges::count_if(
        lines, [&](const std::string& line) { return line.find(words) != std::string::npos; });
  };
  EXPECT_EQ(said(link + " vanished during the write"), 1) << result.out;
  EXPECT_EQ(said("; reopened " + link + ", which had vanished"), 1) << result.out;
  EXPECT_NE(lines.back().find(", 1 reopened"), std::string::npos) << lines.back();
}

// Bytes arrive one at a time, at least the gap apart: the whole message takes at least its 115
// gaps at the far end (a reader woken late sees two bytes at once, never bytes sent too soon).
TEST_F(HeldPortProgramTest, ByteGapSpacesTheBytesAtTheFarEnd) {
  ProgramRun run(kProgram, Send({"--port", "1", "--baud", "115200", "--byte-gap", "5"}));
  std::string received;
  Clock::time_point first, last;
  const auto deadline = Clock::now() + 30s;
  while (received.size() < kDravel.size() && Clock::now() < deadline) {
    pollfd ready{pty.Master(), POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char chunk[256];
    const ssize_t n = ::read(pty.Master(), chunk, sizeof chunk);
    if (n <= 0) break;
    last = Clock::now();
    if (received.empty()) first = last;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  const ProgramRun::Result result = run.Finish(30s);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(received, kDravel);
  // 115 gaps of 5 ms are 575 ms; a wide margin below for the reader's own late wake-ups.
  EXPECT_GE(last - first, 500ms);
}

// A pseudo-terminal has no modem lines: the ticks still send, and the first one says the lines
// could not be held low.
TEST_F(HeldPortProgramTest, ModemLinesOffOnADeviceWithoutThemSendAndSaySoOnce) {
  for (const bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "held" : "opened at every tick");
    std::vector<std::string> arguments = {"--port",  "1",  "--dtr",   "off", "--rts", "off",
                                          "--every", "20", "--count", "3",   "--json"};
    if (hold) arguments.push_back("--hold");
    ProgramRun run(kProgram, Send(arguments));
    const ProgramRun::Result result = run.Finish(30s);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 4u) << result.out;
    int notes = 0;
    std::size_t sent = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      const Json tick = Json::parse(lines[i]);
      if (tick["outcome"] == "sent") ++sent;
      if (!tick.contains("note")) continue;
      ++notes;
      EXPECT_EQ(tick["note"], pty.SlavePath() +
                                  " cannot hold DTR and RTS low (Inappropriate ioctl for device): "
                                  "it may have no modem lines; the messages go out all the same");
    }
    EXPECT_EQ(notes, 1) << result.out;
    EXPECT_EQ(pty.TakeReceived(), Repeated(kDravel, sent));
  }
}

}  // namespace
}  // namespace brannoc::test
