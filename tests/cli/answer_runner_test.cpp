// An answering line on the recording fake, whichever engine answers on it: requests scripted as
// the far end's reads, in time, replies and ticks as the writes they came to, in order and never
// mixed.
#include "cli/running/answer_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cli/process/exit_status.h"
#include "cli/running/exchange_report.h"
#include "platform/serial/serial_fake.h"
#include "tests/modbus/modbus_support.h"
#include "tests/support/pty_pair.h"
#include "tests/support/supply_rules.h"
#include "transmit/modbus/declaration_file.h"

namespace brannoc::cli {
namespace {

using serial::FakeSerialApi;
using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// The far end in time: each chunk of the script becomes readable `after` the read that took the
// chunk before it (the first, after the run's first read), and a read waits for it as a port's
// would, up to its time-out. The first `failReads` reads fail, as on a line that went away. Once
// the script is read and `linger` has passed, the line is stopped (`stop`).
class TimedLine : public FakeSerialApi {
 public:
  struct Chunk {
    milliseconds after{0};
    std::string bytes;
  };
  std::deque<Chunk> script;
  milliseconds linger{150};
  int failReads = 0;
  std::stop_source stop;

  serial::SerialResult SetCommTimeouts(serial::HANDLE file,
                                       serial::COMMTIMEOUTS* timeouts) override {
    wait_ = milliseconds(timeouts->ReadTotalTimeoutConstant);
    return FakeSerialApi::SetCommTimeouts(file, timeouts);
  }

  serial::SerialResult ReadFile(serial::HANDLE file, void* buffer, serial::DWORD count,
                                serial::DWORD* read, void* overlapped) override {
    if (failReads > 0) {
      --failReads;
      failing[Op::ReadFile] = {serial::FailureKind::Vanished, serial::ERROR_IO_DEVICE, "gone", {}};
      return FakeSerialApi::ReadFile(file, buffer, count, read, overlapped);
    }
    failing.erase(Op::ReadFile);
    const Steady::time_point now = Steady::now();
    std::unique_lock lock(mutex_);
    if (script.empty()) {
      if (!quietSince_) quietSince_ = now;
      if (now - *quietSince_ >= linger) stop.request_stop();
      lock.unlock();
      std::this_thread::sleep_for(std::min<milliseconds>(wait_, milliseconds(5)));
      return FakeSerialApi::ReadFile(file, buffer, count, read, overlapped);
    }
    if (!readyAt_) readyAt_ = now + script.front().after;
    if (now + wait_ < *readyAt_) {
      lock.unlock();
      std::this_thread::sleep_for(wait_);
      return FakeSerialApi::ReadFile(file, buffer, count, read, overlapped);
    }
    const Steady::time_point at = *readyAt_;
    input.push_back(std::move(script.front().bytes));
    script.pop_front();
    readyAt_.reset();
    lock.unlock();
    std::this_thread::sleep_until(at);
    return FakeSerialApi::ReadFile(file, buffer, count, read, overlapped);
  }

 private:
  std::mutex mutex_;
  milliseconds wait_{0};
  std::optional<Steady::time_point> readyAt_;
  std::optional<Steady::time_point> quietSince_;
};

Answers Rules(std::string_view text) {
  auto parsed = answer::ParseRules(text, "test.toml");
  if (auto* refused = std::get_if<FileError>(&parsed))
    ADD_FAILURE() << FileRefusal("test.toml", *refused);
  return std::get<answer::Rules>(std::move(parsed));
}

Answers Declaration(std::string_view text) {
  auto parsed = modbus::ParseDeclaration(text);
  if (auto* refused = std::get_if<FileError>(&parsed))
    ADD_FAILURE() << FileRefusal("test.toml", *refused);
  return std::get<modbus::LineDeclaration>(std::move(parsed));
}

std::vector<std::string> Writes(const FakeSerialApi& api) {
  std::vector<std::string> writes;
  for (const auto& call : api.calls)
    if (call.op == FakeSerialApi::Op::WriteFile) writes.push_back(call.bytes);
  return writes;
}

using modbus::test::Frame;

constexpr char kMeter[] = R"(
protocol = "modbus-rtu"
[[slave]]
id = 7
[[slave.holding]]
address = 0
count = 2
value = 230
)";

// A read of holding register 0 of slave 7, and its reply.
const std::string kReadOne = Frame({7, 3, 0, 0, 0, 1});
const std::string kOneRead = Frame({7, 3, 2, 0, 230});

// Twenty requests, and the replies they are owed, in order.
std::string Numbered(std::string_view what, int count, std::string_view end) {
  std::string text;
  for (int k = 1; k <= count; ++k) text += std::string(what) + std::to_string(k) + std::string(end);
  return text;
}

std::vector<std::string> EachNumbered(std::string_view what, int count, std::string_view end) {
  std::vector<std::string> each;
  for (int k = 1; k <= count; ++k)
    each.push_back(std::string(what) + std::to_string(k) + std::string(end));
  return each;
}

struct RunCase {
  const char* what;
  Answers answers;
  std::deque<TimedLine::Chunk> script;
  std::vector<std::string> replies;  // the writes, in order
  std::uint64_t exchanges = 0;       // reported
  int failReads = 0;
};

std::vector<RunCase> RunCases() {
  constexpr char kEcho[] = R"(
[reply]
delay = "1ms..30ms"
[[rule]]
name = "echo"
regex = 'Q(\d+)'
reply = 'R{capture:1}\n'
)";
  return {
      {"rules: a request split over reads, two in one read, one unmatched",
       Rules(test::kSupplyRules),
       {{{}, "*ID"}, {milliseconds(2), "N?\nVOLT 5\nVOLT?\n"}, {{}, "NOPE\n"}},
       {"FAKE,1\n", "5\n"},
       4},
      {"rules: drawn delays never let a reply overtake the one before it",
       Rules(kEcho),
       {{{}, Numbered("Q", 20, "\n")}},
       EachNumbered("R", 20, "\n"),
       20},
      {"modbus: a frame split over reads, then two in one read",
       Declaration(kMeter),
       {{{}, kReadOne.substr(0, 3)},
        {milliseconds(1), kReadOne.substr(3)},
        {{}, kReadOne + kReadOne}},
       {kOneRead, kOneRead, kOneRead},
       3},
      {"modbus: a late burst still completes its frame",
       Declaration(kMeter),
       {{{}, kReadOne.substr(0, 4)}, {milliseconds(20), kReadOne.substr(4)}},
       {kOneRead},
       1},
      {"rules: a failed read is said once and the line answers after it",
       Rules(test::kSupplyRules),
       {{{}, "*IDN?\n"}},
       {"FAKE,1\n"},
       1,
       2},
      {"modbus: a failed read is said once and the line answers after it",
       Declaration(kMeter),
       {{{}, kReadOne}},
       {kOneRead},
       1,
       1},
  };
}

// One table over both engines: the far end's bytes as they are read, the replies written in the
// order they were asked for, each exchange reported once; a failed read said once before the port
// opens again.
TEST(AnswerRunnerTest, BothEnginesAnswerInTheOrderAsked) {
  for (RunCase& c : RunCases()) {
    SCOPED_TRACE(c.what);
    TimedLine api;
    api.script = c.script;
    api.failReads = c.failReads;
    std::vector<ExchangeRecord> exchanges;
    std::vector<LineEvent> events;
    AnswerRunner runner(
        ValuesFor("COM1"), std::move(c.answers), std::nullopt,
        [&exchanges](const ExchangeRecord& record) { exchanges.push_back(record); }, {},
        [&events](const LineEvent& event) { events.push_back(event); }, api);
    const AnswerReport report = runner.Run(api.stop.get_token());

    EXPECT_EQ(Writes(api), c.replies);
    EXPECT_EQ(exchanges.size(), c.exchanges);
    for (std::size_t k = 0; k < exchanges.size(); ++k) EXPECT_EQ(exchanges[k].index, k);
    EXPECT_EQ(report.replies, c.replies.size());
    EXPECT_TRUE(report.stopped);
    EXPECT_EQ(ExitStatusOf(report), kAllSent);
    const auto ops = api.Ops();
    if (c.failReads == 0) {
      // Opened once and held.
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(std::count(ops.begin(), ops.end(), FakeSerialApi::Op::CreateFileA), 1);
    } else {
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0].kind, LineEvent::Kind::PortFailed);
      EXPECT_NE(events[0].text.find("gone"), std::string::npos) << events[0].text;
      EXPECT_EQ(events[1].kind, LineEvent::Kind::PortOpenAgain);
      EXPECT_EQ(report.readFailures, static_cast<std::uint64_t>(c.failReads));
    }
    EXPECT_EQ(ops.back(), FakeSerialApi::Op::CloseHandle);
  }
}

// The rules' own words on exchanges: who answered, nothing written for a rule without a reply, the
// unmatched one, and a rule whose pattern gave up for too much work named in its exchange and
// counted in the summary.
TEST(AnswerRunnerTest, ExchangesSayWhoAnsweredAndWhichRuleGaveUp) {
  TimedLine api;
  api.script = {{{}, "*IDN?\nVOLT 5\nNOPE\n" + std::string(4000, 'a') + "\n"}};
  std::vector<ExchangeRecord> exchanges;
  const std::string rules = std::string(test::kSupplyRules) + R"(
[[rule]]
name = "hostile"
regex = '(a+a+)+b'
reply = 'never'
)";
  AnswerRunner runner(
      ValuesFor("COM1"), Rules(rules), std::nullopt,
      [&exchanges](const ExchangeRecord& record) { exchanges.push_back(record); }, {}, {}, api);
  const AnswerReport report = runner.Run(api.stop.get_token());

  ASSERT_EQ(exchanges.size(), 4u);
  const auto& identify = std::get<answer::Exchange>(exchanges[0].exchange);
  EXPECT_EQ(identify.ruleName, "identify");
  EXPECT_TRUE(exchanges[0].turnaround);
  EXPECT_FALSE(exchanges[1].turnaround);  // a rule with nothing to write
  EXPECT_EQ(std::get<answer::Exchange>(exchanges[2].exchange).outcome,
            answer::Exchange::Outcome::Unmatched);
  EXPECT_NE(ExchangeLine(exchanges[3]).find("rule hostile skipped (too much work)"),
            std::string::npos)
      << ExchangeLine(exchanges[3]);
  EXPECT_EQ(ExchangeJson(exchanges[3])["too_complex"], nlohmann::json::array({"hostile"}));
  const auto& counts = std::get<RulesCounts>(report.counts);
  EXPECT_EQ(counts.answers.requests, 4u);
  EXPECT_EQ(counts.answers.tooComplex, 1u);
  EXPECT_NE(AnswerSummaryLine(report).find("1 rule matches stopped for too much work"),
            std::string::npos)
      << AnswerSummaryLine(report);
  EXPECT_EQ(AnswerSummaryJson(report)["summary"]["too_complex"], 1);
}

// Rules read again while a request is in flight: under the same framing its bytes stay, so `Q1`,
// the reload, then `23\n` is the request `Q123`; the framer's counts go on.
TEST(AnswerRunnerTest, AReloadKeepsTheRequestInFlight) {
  constexpr char kEcho[] = R"(
[framing]
end = ['\n']
limit = 8
[[rule]]
name = "echo"
regex = 'Q(\d+)'
reply = 'R{capture:1}\n'
)";
  TimedLine api;
  api.script = {{{}, "0123456789\n"}, {{}, "Q1"}, {milliseconds(40), "23\n"}};
  std::vector<ExchangeRecord> exchanges;
  bool reloaded = false;
  AnswerRunner runner(
      ValuesFor("COM1"), Rules(kEcho), std::nullopt,
      [&exchanges](const ExchangeRecord& record) { exchanges.push_back(record); }, {}, {}, api);
  const AnswerReport report = runner.Run(api.stop.get_token(), {}, [&]() -> std::optional<Answers> {
    if (reloaded || api.script.size() != 1) return std::nullopt;
    reloaded = true;
    return Rules(kEcho);
  });

  EXPECT_TRUE(reloaded);
  EXPECT_EQ(report.reloads, 1u);
  EXPECT_EQ(Writes(api), (std::vector<std::string>{"R123\n"}));
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(std::get<answer::Exchange>(exchanges[0].exchange).request, "Q123");
  EXPECT_EQ(std::get<RulesCounts>(report.counts).framing.overlong, 1u);
}

// With gap framing a request is known only once its gap has passed: the delay reported is the one
// the reply could have, not a shorter one drawn.
TEST(AnswerRunnerTest, GapFramingReportsTheDelayApplied) {
  TimedLine api;
  api.script = {{{}, "PING"}};
  std::vector<ExchangeRecord> exchanges;
  AnswerRunner runner(
      ValuesFor("COM1"), Rules(R"(
[framing]
gap = "20ms"
[[rule]]
exact = 'PING'
reply = 'PONG'
delay = "1ms"
)"),
      std::nullopt, [&exchanges](const ExchangeRecord& record) { exchanges.push_back(record); }, {},
      {}, api);
  runner.Run(api.stop.get_token());
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(std::get<answer::Exchange>(exchanges[0].exchange).delay, milliseconds(20));
  ASSERT_TRUE(exchanges[0].turnaround);
  EXPECT_GE(*exchanges[0].turnaround, milliseconds(20));
}

// A stop while replies wait out their delay: every request that arrived is reported, its reply
// marked not sent, and nothing is written after the stop.
TEST(AnswerRunnerTest, AStopReportsTheRequestsWhoseRepliesWereNotSent) {
  TimedLine api;
  api.linger = milliseconds(0);
  api.script = {{{}, "A1\nA2\n"}};
  std::vector<ExchangeRecord> exchanges;
  AnswerRunner runner(
      ValuesFor("COM1"), Rules(R"(
[reply]
delay = "5s"
[[rule]]
regex = 'A\d'
reply = 'ok\n'
)"),
      std::nullopt, [&exchanges](const ExchangeRecord& record) { exchanges.push_back(record); }, {},
      {}, api);
  const AnswerReport report = runner.Run(api.stop.get_token());

  EXPECT_TRUE(Writes(api).empty());
  ASSERT_EQ(exchanges.size(), 2u);
  for (const ExchangeRecord& record : exchanges) {
    EXPECT_TRUE(record.unsent);
    EXPECT_EQ(ExchangeJson(record)["outcome"], "not-sent");
  }
  EXPECT_EQ(report.unsent, 2u);
  EXPECT_NE(AnswerSummaryLine(report).find("2 replies not sent"), std::string::npos);
}

// A far end whose reply write hangs until the write is purged (a stalled line).
class StallingWrites : public TimedLine {
 public:
  std::atomic<bool> writing{false};
  serial::SerialResult WriteFile(serial::HANDLE file, const void* buffer, serial::DWORD count,
                                 serial::DWORD* written, void* overlapped) override {
    writing = true;
    {
      std::unique_lock lock(writeMutex_);
      purged_.wait_for(lock, std::chrono::milliseconds(holdFor), [this] { return purged; });
    }
    writing = false;
    if (purged) {
      failing[Op::WriteFile] = {
          serial::FailureKind::Aborted, serial::ERROR_OPERATION_ABORTED, "purged", {}};
    }
    return FakeSerialApi::WriteFile(file, buffer, count, written, overlapped);
  }
  serial::SerialResult PurgeComm(serial::HANDLE file, serial::DWORD flags) override {
    serial::SerialResult result;
    {
      // The recording is made before the write wakes, so that the two never record at once.
      const std::lock_guard lock(writeMutex_);
      result = FakeSerialApi::PurgeComm(file, flags);
      purged = true;
    }
    purged_.notify_all();
    return result;
  }
  int holdFor = 200;  // milliseconds a write takes unless purged
  bool purged = false;

 private:
  std::mutex writeMutex_;
  std::condition_variable purged_;
};

// A first stop lets the reply in flight go out whole; a second (abandon) ends it, purged and
// failed.
TEST(AnswerRunnerTest, AFirstStopLetsAReplyInFlightFinishAndASecondEndsIt) {
  for (const bool abandon : {false, true}) {
    SCOPED_TRACE(abandon ? "abandoned" : "stopped");
    StallingWrites api;
    api.holdFor = abandon ? 10'000 : 200;
    api.script = {{{}, "*IDN?\n"}};
    std::stop_source stop;
    std::stop_source abandoning;
    std::vector<ExchangeRecord> exchanges;
    AnswerRunner runner(
        ValuesFor("COM1"), Rules(test::kSupplyRules), std::nullopt,
        [&exchanges](const ExchangeRecord& record) { exchanges.push_back(record); }, {}, {}, api);
    std::jthread stopper([&] {
      while (!api.writing) std::this_thread::sleep_for(milliseconds(1));
      stop.request_stop();
      if (abandon) abandoning.request_stop();
    });
    const AnswerReport report = runner.Run(stop.get_token(), abandoning.get_token());
    stopper.join();

    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(WriteFailed(exchanges[0]), abandon);
    EXPECT_EQ(report.replies, abandon ? 0u : 1u);
    EXPECT_EQ(report.replyFailures, abandon ? 1u : 0u);
    EXPECT_EQ(ExitStatusOf(report), abandon ? kSomeFailed : kAllSent);
  }
}

// A port that opens but is no serial port ends the run at once with the reason; one that never
// opens ends with a failing status when stopped, and says so. One stopped before its first try
// never failed: a run ended right after it said it was ready ends well.
TEST(AnswerRunnerTest, APortThatNeverOpensFailsTheRun) {
  {
    FakeSerialApi api;
    api.failing[FakeSerialApi::Op::GetCommState] = {
        serial::FailureKind::NotSupported, 25, "Inappropriate ioctl for device", {}};
    AnswerRunner runner(ValuesFor("notes.txt"), Rules(test::kSupplyRules), std::nullopt, {}, {}, {},
                        api);
    const std::stop_source never;
    const AnswerReport report = runner.Run(never.get_token());
    EXPECT_NE(report.portError.find("notes.txt is no serial port"), std::string::npos)
        << report.portError;
    EXPECT_FALSE(report.stopped);
    EXPECT_EQ(ExitStatusOf(report), kSomeFailed);
  }
  {
    FakeSerialApi api;
    api.failing[FakeSerialApi::Op::CreateFileA] = {
        serial::FailureKind::NotFound, 2, "No such file or directory", {}};
    std::stop_source stop;
    std::vector<LineEvent> events;
    AnswerRunner runner(
        ValuesFor("/dev/later"), Declaration(kMeter), std::nullopt, {}, {},
        [&](const LineEvent& event) {
          events.push_back(event);
          stop.request_stop();
        },
        api);
    const AnswerReport report = runner.Run(stop.get_token());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(report.neverOpened);
    EXPECT_TRUE(report.portError.empty());
    EXPECT_EQ(ExitStatusOf(report), kSomeFailed);
    EXPECT_NE(AnswerSummaryLine(report).find("the port never opened"), std::string::npos);
  }
  {
    FakeSerialApi api;
    AnswerRunner runner(ValuesFor("/dev/later"), Rules(test::kSupplyRules), std::nullopt, {}, {},
                        {}, api);
    std::stop_source stop;
    stop.request_stop();
    const AnswerReport report = runner.Run(stop.get_token());
    EXPECT_TRUE(report.stopped);
    EXPECT_FALSE(report.neverOpened);
    EXPECT_EQ(ExitStatusOf(report), kAllSent);
    EXPECT_EQ(AnswerSummaryLine(report).find("never opened"), std::string::npos);
  }
}

// A far end that asks again while the first reply is going out a byte at a time.
class AsksDuringTheReply : public FakeSerialApi {
 public:
  std::stop_source stop;
  serial::SerialResult WriteFile(serial::HANDLE file, const void* buffer, serial::DWORD count,
                                 serial::DWORD* written, void* overlapped) override {
    if (++bytesWritten == 2) input.push_back("*IDN?\n");
    return FakeSerialApi::WriteFile(file, buffer, count, written, overlapped);
  }
  serial::SerialResult ReadFile(serial::HANDLE file, void* buffer, serial::DWORD count,
                                serial::DWORD* read, void* overlapped) override {
    if (input.empty() && bytesWritten >= 14) stop.request_stop();
    return FakeSerialApi::ReadFile(file, buffer, count, read, overlapped);
  }
  int bytesWritten = 0;
};

// A request that arrives while a paced reply goes out is timed when it was there, not when it is
// read after the write: its turnaround holds the wait for the rest of the reply (five more gaps of
// 10 ms at least).
TEST(AnswerRunnerTest, ARequestArrivingDuringAWriteIsTimedWhenItCame) {
  AsksDuringTheReply api;
  api.input = {"*IDN?\n"};
  LineValues values = ValuesFor("COM1");
  values.controls.byteGap = std::chrono::milliseconds(10);
  std::vector<ExchangeRecord> exchanges;
  AnswerRunner runner(
      values, Rules(test::kSupplyRules), std::nullopt,
      [&exchanges](const ExchangeRecord& record) { exchanges.push_back(record); }, {}, {}, api);
  runner.Run(api.stop.get_token());
  ASSERT_EQ(exchanges.size(), 2u);
  ASSERT_TRUE(exchanges[1].turnaround);
  EXPECT_GE(*exchanges[1].turnaround, milliseconds(40));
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
  std::vector<TickRecord> ticked;
  AnswerRunner runner(
      ValuesFor("COM1"), Rules(test::kSupplyRules), ticks, {},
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
  AnsweringPort port(values, never.get_token(), never.get_token(), wake, {}, api);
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
