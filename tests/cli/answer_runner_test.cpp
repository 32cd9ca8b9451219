// An answering line on the recording fake: requests scripted as the far end's reads, replies and
// ticks as the writes they came to, in order and never mixed.
#include "cli/running/answer_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial/serial_fake.h"
#include "tests/support/pty_pair.h"
#include "tests/support/supply_rules.h"

namespace brannoc::cli {
namespace {

using serial::FakeSerialApi;

// The fake far end: once its script is read, the line is stopped.
class ScriptedLine : public FakeSerialApi {
 public:
  std::stop_source stop;
  int failReads = 0;  // the first reads fail, as on a line that went away
  serial::SerialResult ReadFile(serial::HANDLE file, void* buffer, serial::DWORD count,
                                serial::DWORD* read, void* overlapped) override {
    if (failReads > 0) {
      --failReads;
      failing[Op::ReadFile] = {serial::FailureKind::Vanished, serial::ERROR_IO_DEVICE, "gone", {}};
    } else {
      failing.erase(Op::ReadFile);
      if (input.empty()) stop.request_stop();
    }
    return FakeSerialApi::ReadFile(file, buffer, count, read, overlapped);
  }
};

answer::Rules TestRules() {
  auto parsed = answer::ParseRules(test::kSupplyRules, "test.toml");
  EXPECT_TRUE(std::holds_alternative<answer::Rules>(parsed));
  return std::get<answer::Rules>(parsed);
}

std::vector<std::string> Writes(const FakeSerialApi& api) {
  std::vector<std::string> writes;
  for (const auto& call : api.calls)
    if (call.op == FakeSerialApi::Op::WriteFile) writes.push_back(call.bytes);
  return writes;
}

TEST(AnswerRunnerTest, AnswersSplitAndJoinedRequestsInOrderOnAHeldPort) {
  ScriptedLine api;
  api.input = {"*ID", "N?\nVOLT 5\nVOLT?\n", "NOPE\n"};
  const LineValues values = ValuesFor("COM1");
  std::vector<ExchangeRecord> exchanges;
  AnswerRunner runner(
      values, TestRules(), std::nullopt,
      [&exchanges](const ExchangeRecord& record) { exchanges.push_back(record); }, {}, {}, api);
  const AnswerReport report = runner.Run(api.stop.get_token());

  EXPECT_EQ(Writes(api), (std::vector<std::string>{"FAKE,1\n", "5\n"}));
  ASSERT_EQ(exchanges.size(), 4u);
  EXPECT_EQ(exchanges[0].exchange.ruleName, "identify");
  EXPECT_EQ(exchanges[1].exchange.ruleName, "set");
  EXPECT_FALSE(exchanges[1].turnaround);  // nothing written
  EXPECT_EQ(exchanges[2].exchange.ruleName, "read");
  ASSERT_TRUE(exchanges[2].turnaround);
  EXPECT_GE(exchanges[2].turnaround->count(), 0);
  EXPECT_EQ(exchanges[3].exchange.outcome, answer::Exchange::Outcome::Unmatched);
  EXPECT_EQ(report.answers.requests, 4u);
  EXPECT_EQ(report.answers.unmatched, 1u);
  EXPECT_EQ(report.replies, 2u);
  EXPECT_TRUE(report.stopped);
  // Opened once and held: one open, one close, every read in the any-bytes or at-once mode.
  const auto ops = api.Ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), FakeSerialApi::Op::CreateFileA), 1);
  EXPECT_EQ(ops.back(), FakeSerialApi::Op::CloseHandle);
  for (const auto& call : api.calls) {
    if (call.op == FakeSerialApi::Op::ReadFile) {
      EXPECT_EQ(call.timeouts.ReadIntervalTimeout, serial::MAXDWORD);
    }
  }
}

TEST(AnswerRunnerTest, AFailedReadClosesThePortAndOpensItAgain) {
  ScriptedLine api;
  api.failReads = 1;
  const LineValues values = ValuesFor("COM1");
  std::vector<LineEvent> events;
  AnswerRunner runner(
      values, TestRules(), std::nullopt, {}, {},
      [&events](const LineEvent& event) { events.push_back(event); }, api);
  const AnswerReport report = runner.Run(api.stop.get_token());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, LineEvent::Kind::PortFailed);
  EXPECT_NE(events[0].text.find("gone"), std::string::npos) << events[0].text;
  EXPECT_EQ(events[1].kind, LineEvent::Kind::PortOpenAgain);
  EXPECT_EQ(report.readFailures, 1u);
  const auto ops = api.Ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), FakeSerialApi::Op::CreateFileA), 2);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), FakeSerialApi::Op::CloseHandle), 2);
}

// A far end that asks once and then stays silent, each silent read taking a moment as a real
// port's wait would.
class QuietAfterwards : public FakeSerialApi {
 public:
  serial::SerialResult ReadFile(serial::HANDLE file, void* buffer, serial::DWORD count,
                                serial::DWORD* read, void* overlapped) override {
    if (input.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return FakeSerialApi::ReadFile(file, buffer, count, read, overlapped);
  }
};

// A line that replays a capture beside its answers: every message goes out whole and in order,
// the reply as a write of its own, and the line ends with the capture.
TEST(AnswerRunnerTest, ReplaysACaptureBesideItsAnswersAndEndsWithIt) {
  const test::TempDir dir;
  const std::string capture = dir.File("meter.jsonl");
  std::ofstream(capture) << "{\"gap_ms\": null, \"hex\": \"41\"}\n"
                            "{\"gap_ms\": 30, \"hex\": \"4242\"}\n"
                            "{\"gap_ms\": 30, \"hex\": \"43\"}\n";
  Schedule ticks;
  auto facts = CheckCaptureFile(capture);
  ASSERT_TRUE(std::holds_alternative<CaptureFacts>(facts));
  ticks.replay =
      Replay{.path = capture, .speed = 1, .loop = false, .facts = std::get<CaptureFacts>(facts)};
  QuietAfterwards api;
  api.input = {"*IDN?\n"};
  const LineValues values = ValuesFor("COM1");
  std::vector<TickRecord> ticked;
  AnswerRunner runner(
      values, TestRules(), ticks, {},
      [&ticked](const TickRecord& record) { ticked.push_back(record); }, {}, api);
  const std::stop_source never;
  const AnswerReport report = runner.Run(never.get_token());

  EXPECT_FALSE(report.stopped);
  EXPECT_EQ(report.failure, "");
  EXPECT_EQ(report.replies, 1u);
  EXPECT_EQ(report.ticks, (LineCounts{.ticks = 3, .sent = 3}));
  std::vector<std::string> writes = Writes(api);
  ASSERT_EQ(std::erase(writes, "FAKE,1\n"), 1u);
  EXPECT_EQ(writes, (std::vector<std::string>{"A", "BB", "C"}));
  ASSERT_EQ(ticked.size(), 3u);
  EXPECT_EQ(ticked[2].due, std::chrono::milliseconds(60));
  ASSERT_TRUE(ticked[2].lateness);
  EXPECT_GE(ticked[2].lateness->count(), 0);
}

// A read waits whole milliseconds: a wake-up 2.5 ms away is read towards for 2 ms (3 would make a
// reply due then late), one under a millisecond away is slept to and then read at once, and one
// beyond the longest wait is cut to it.
TEST(AnsweringPortTest, ReadsWholeMillisecondsAndSleepsTheRestBeforeAWakeUp) {
  FakeSerialApi api;
  const LineValues values = ValuesFor("COM1");
  WakeDeadline wake;
  const std::stop_source never;
  AnsweringPort port(values, never.get_token(), wake, {}, api);
  const auto lastWait = [&api] {
    serial::DWORD wait = 0;
    for (const auto& call : api.calls)
      if (call.op == FakeSerialApi::Op::ReadFile) wait = call.timeouts.ReadTotalTimeoutConstant;
    return wait;
  };
  using std::chrono::microseconds;
  std::string bytes;
  port.ReadUntil(std::chrono::steady_clock::now() + microseconds(2500), bytes);
  EXPECT_EQ(lastWait(), 2u);
  const auto soon = std::chrono::steady_clock::now() + microseconds(300);
  const AnsweringPort::Arrival arrival = port.ReadUntil(soon, bytes);
  EXPECT_EQ(lastWait(), 0u);
  EXPECT_GE(arrival.at, soon);
  port.ReadUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5), bytes);
  EXPECT_EQ(lastWait(), static_cast<serial::DWORD>(AnsweringPort::kLongestWait.count()));
  EXPECT_EQ(port.ReadFailures(), 0u);
}

TEST(AnswerRunnerTest, TranscriptLinesReadBackAsACapture) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  const std::string text =
      TranscriptLine("OK\r\n", false, at, std::chrono::microseconds(1500)).dump();
  EXPECT_NE(text.find("\"direction\":\"out\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"gap_ms\":1.5"), std::string::npos) << text;
  EXPECT_NE(text.find("\"hex\":\"4f4b0d0a\""), std::string::npos) << text;
  std::istringstream in(text + "\n");
  CaptureReader reader(in);
  auto next = reader.Next();
  ASSERT_TRUE(std::holds_alternative<CapturedMessage>(next));
  EXPECT_EQ(std::get<CapturedMessage>(next).bytes, "OK\r\n");
}

}  // namespace
}  // namespace brannoc::cli
