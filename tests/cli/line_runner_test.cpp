// The schedule loop of a line, on a recording serial backend whose writes take as long as a test
// needs.
#include "cli/running/line_runner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/serial/serial_fake.h"
#include "platform/serial/serial_posix.h"
#include "tests/support/pty_pair.h"  // TempDir, PtyPair

namespace brannoc::cli {
namespace {

using namespace std::chrono_literals;
using serial::FakeSerialApi;

// A recording port whose writes each take the next of `writeTimes` (none once they run out), or,
// with `holdWrites`, last until the write is purged.
class SlowSerialApi : public FakeSerialApi {
 public:
  std::deque<std::chrono::milliseconds> writeTimes;
  bool holdWrites = false;
  std::promise<void> writing;  // kept once a held write has begun

  serial::SerialResult WriteFile(serial::HANDLE file, const void* buffer, serial::DWORD count,
                                 serial::DWORD* written, void* overlapped) override {
    if (holdWrites) {
      writing.set_value();
      std::unique_lock lock(mutex_);
      purgedCondition_.wait(lock, [this] { return purged_; });
      *written = 0;
      return serial::SerialFailure{
          serial::FailureKind::Aborted, serial::ERROR_OPERATION_ABORTED, "aborted", {}};
    }
    if (!writeTimes.empty()) {
      std::this_thread::sleep_for(writeTimes.front());
      writeTimes.pop_front();
    }
    return FakeSerialApi::WriteFile(file, buffer, count, written, overlapped);
  }

  // May come from another thread: records nothing.
  serial::SerialResult PurgeComm(serial::HANDLE, serial::DWORD flags) override {
    const std::lock_guard lock(mutex_);
    if (flags & serial::PURGE_TXABORT) purged_ = true;
    purgedCondition_.notify_all();
    return {};
  }

 private:
  std::mutex mutex_;
  std::condition_variable purgedCondition_;
  bool purged_ = false;
};

LineValues Com1Texts() {
  return ValuesFor("COM1");
}

// Runs a line to its end, keeping every record.
struct RecordedRun {
  RecordedRun(const LineValues& settings, const Schedule& schedule, serial::SerialApi& api) {
    LineRunner runner(
        settings, schedule, [this](const TickRecord& r) { records.push_back(r); }, api);
    report = runner.Run({});
  }
  std::vector<TickRecord> records;
  LineReport report;
};

TEST(LineRunnerTest, SkipsTheTicksThatFallDueWhileAWriteIsGoingOut) {
  SlowSerialApi api;
  api.writeTimes = {70ms};  // the first write outlasts three intervals
  const LineValues texts = Com1Texts();
  const RecordedRun run(
      texts, {.interval = 20ms, .count = 8, .length = {}, .start = {}, .replay = {}}, api);

  ASSERT_EQ(run.records.size(), 8u);
  for (std::size_t i = 0; i < run.records.size(); ++i) {
    EXPECT_EQ(run.records[i].index, i);
    EXPECT_EQ(run.records[i].due, static_cast<int>(i) * 20ms);
  }
  EXPECT_EQ(run.records[0].outcome.result, TickResult::Sent);
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(run.records[i].outcome.result, TickResult::Skipped) << i;
    EXPECT_EQ(run.records[i].started, run.records[i].due);
    EXPECT_EQ(run.records[i].outcome.line.portName, "COM1");
  }
  EXPECT_LT(run.records[1].outcome.startedAt, run.records[2].outcome.startedAt);
  const LineCounts& counts = run.report.counts;
  EXPECT_EQ(counts.ticks, 8u);
  EXPECT_GE(counts.skipped, 3u);
  EXPECT_EQ(counts.sent + counts.skipped, 8u);
  EXPECT_EQ(counts.failed, 0u);
  EXPECT_FALSE(run.report.stopped);
}

struct EndCase {
  const char* name;
  Schedule schedule;
  std::uint64_t ticks;
};

TEST(LineRunnerTest, EndsAfterItsCountOrLengthWhicheverComesFirst) {
  const EndCase cases[] = {
      {"count", {.interval = 5ms, .count = 3, .length = {}, .start = {}, .replay = {}}, 3},
      {"length: no tick at its end",
       {.interval = 10ms, .count = {}, .length = 40ms, .start = {}, .replay = {}},
       4},
      {"count first", {.interval = 5ms, .count = 2, .length = 1s, .start = {}, .replay = {}}, 2},
      {"length first",
       {.interval = 10ms, .count = 50, .length = 25ms, .start = {}, .replay = {}},
       3},
  };
  const LineValues texts = Com1Texts();
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSerialApi api;
    const RecordedRun run(texts, c.schedule, api);
    EXPECT_EQ(run.records.size(), c.ticks);
    EXPECT_EQ(run.report.counts.ticks, c.ticks);
    EXPECT_FALSE(run.report.stopped);
  }
}

TEST(LineRunnerTest, OneStopEndsTheWaitsOfEveryLine) {
  const LineValues texts = Com1Texts();
  FakeSerialApi apis[2];
  std::stop_source stop;
  std::promise<void> firstTicks[2];
  LineReport reports[2];
  const auto started = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> lines;
    for (int i = 0; i < 2; ++i) {
      lines.emplace_back([&, i] {
        LineRunner runner(
            texts, {.interval = 30s, .count = {}, .length = {}, .start = {}, .replay = {}},
            [&, i](const TickRecord& r) {
              if (r.index == 0) firstTicks[i].set_value();
            },
            apis[i]);
        reports[i] = runner.Run(stop.get_token());
      });
    }
    for (auto& first : firstTicks) first.get_future().wait();
    stop.request_stop();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  for (const LineReport& report : reports) {
    EXPECT_TRUE(report.stopped);
    EXPECT_EQ(report.counts, (LineCounts{.ticks = 1, .sent = 1, .skipped = 0, .failed = 0}));
  }
}

TEST(LineRunnerTest, AbandonEndsTheWriteInFlight) {
  const LineValues texts = Com1Texts();
  SlowSerialApi api;
  api.holdWrites = true;
  std::stop_source stop, abandon;
  std::vector<TickRecord> records;
  LineReport report;
  {
    std::jthread line([&] {
      LineRunner runner(
          texts, {.interval = 10ms, .count = {}, .length = {}, .start = {}, .replay = {}},
          [&](const TickRecord& r) { records.push_back(r); }, api);
      report = runner.Run(stop.get_token(), abandon.get_token());
    });
    api.writing.get_future().wait();
    abandon.request_stop();
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].outcome.result, TickResult::Abandoned);
  EXPECT_TRUE(report.stopped);
  EXPECT_EQ(report.counts.failed, 1u);
  EXPECT_EQ(api.Ops().back(), FakeSerialApi::Op::CloseHandle);
}

// A line is awake while it sends (however long a write holds), and while it waits, until its
// tick is `grace` overdue; a runner whose Run never began is not.
TEST(LineRunnerTest, IsAwakeWhileSendingOrWaitingUntilItsTickIsOverdue) {
  using Steady = std::chrono::steady_clock;
  constexpr auto kGrace = 10s;
  const LineValues texts = Com1Texts();
  SlowSerialApi api;
  api.holdWrites = true;
  std::stop_source stop;
  std::promise<void> firstTick;
  LineRunner runner(
      texts, {.interval = 1h, .count = {}, .length = {}, .start = {}, .replay = {}},
      [&](const TickRecord& r) {
        if (r.index == 0) firstTick.set_value();
      },
      api);
  EXPECT_TRUE(runner.Awake(Steady::now(), kGrace));
  EXPECT_FALSE(runner.Awake(Steady::now() + 2 * kGrace, kGrace)) << "Run never began";
  {
    std::jthread line([&] { runner.Run(stop.get_token()); });
    api.writing.get_future().wait();
    EXPECT_TRUE(runner.Awake(Steady::now() + 1h, kGrace)) << "a held write";
    // The write ends, the line goes on.
    static_cast<void>(api.PurgeComm(serial::HANDLE{}, serial::PURGE_TXABORT));
    firstTick.get_future().wait();
    // The second tick falls due an hour after the first.
    for (int i = 0; i < 500 && !runner.Awake(Steady::now() + 1h, kGrace); ++i)
      std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(runner.Awake(Steady::now() + 1h, kGrace));
    EXPECT_FALSE(runner.Awake(Steady::now() + 1h + 2 * kGrace, kGrace));
    stop.request_stop();
  }
  EXPECT_TRUE(runner.Awake(Steady::now() + 24h, kGrace)) << "a run that ended";
}

// The Linux backend with lock files in a folder that is not there, its writes held until a test
// lets them go on.
class HeldSystemSerialApi : public serial::SerialApi {
 public:
  explicit HeldSystemSerialApi(const std::string& lockFolder)
      : system_(serial::MakePosixSerialApi(lockFolder)) {}

  std::promise<void> writing;  // kept once a write has begun
  std::promise<void> release;  // lets the write go on

  serial::OpenResult CreateFileA(const char* name, serial::DWORD access, serial::DWORD share,
                                 void* security, serial::DWORD disposition, serial::DWORD flags,
                                 serial::HANDLE templateFile) override {
    return system_->CreateFileA(name, access, share, security, disposition, flags, templateFile);
  }
  serial::SerialResult GetCommState(serial::HANDLE file, serial::DCB* dcb) override {
    return system_->GetCommState(file, dcb);
  }
  serial::SerialResult SetCommState(serial::HANDLE file, serial::DCB* dcb) override {
    return system_->SetCommState(file, dcb);
  }
  serial::SerialResult SetCommTimeouts(serial::HANDLE file,
                                       serial::COMMTIMEOUTS* timeouts) override {
    return system_->SetCommTimeouts(file, timeouts);
  }
  serial::SerialResult SetupComm(serial::HANDLE file, serial::DWORD in,
                                 serial::DWORD out) override {
    return system_->SetupComm(file, in, out);
  }
  serial::SerialResult WriteFile(serial::HANDLE file, const void* buffer, serial::DWORD count,
                                 serial::DWORD* written, void* overlapped) override {
    writing.set_value();
    release.get_future().wait();
    return system_->WriteFile(file, buffer, count, written, overlapped);
  }
  serial::SerialResult ReadFile(serial::HANDLE file, void* buffer, serial::DWORD count,
                                serial::DWORD* read, void* overlapped) override {
    return system_->ReadFile(file, buffer, count, read, overlapped);
  }
  serial::SerialResult FlushFileBuffers(serial::HANDLE file) override {
    return system_->FlushFileBuffers(file);
  }
  serial::SerialResult PurgeComm(serial::HANDLE file, serial::DWORD flags) override {
    return system_->PurgeComm(file, flags);
  }
  serial::SerialResult EscapeCommFunction(serial::HANDLE file, serial::DWORD function) override {
    return system_->EscapeCommFunction(file, function);
  }
  serial::SerialResult CloseHandle(serial::HANDLE object) override {
    return system_->CloseHandle(object);
  }

 private:
  std::unique_ptr<serial::SerialApi> system_;
};

// A rig whose lock folder cannot be written: the line whose open met it says so, even when another
// line's tick ends while that open's write is still going out.
TEST(LineRunnerTest, TheLineWhoseOpenMetTheLockFolderReportsIt) {
  test::TempDir dir;
  test::PtyPair pty;
  HeldSystemSerialApi held(dir.File("no-lock-folder"));
  const LineValues meets = ValuesFor(pty.SlavePath());
  const Schedule once{.interval = 10ms, .count = 1, .length = {}, .start = {}, .replay = {}};
  std::vector<TickRecord> metRecords;
  std::thread line([&] {
    LineRunner runner(
        meets, once, [&](const TickRecord& r) { metRecords.push_back(r); }, held);
    runner.Run({});
  });
  held.writing.get_future().wait();
  FakeSerialApi fake;
  const LineValues other = Com1Texts();
  const RecordedRun otherRun(other, once, fake);
  held.release.set_value();
  line.join();

  ASSERT_EQ(metRecords.size(), 1u);
  EXPECT_EQ(metRecords[0].outcome.result, TickResult::Sent);
  EXPECT_NE(metRecords[0].outcome.note.find("no lock file for " + pty.SlavePath()),
            std::string::npos)
      << metRecords[0].outcome.note;
  ASSERT_EQ(otherRun.records.size(), 1u);
  EXPECT_EQ(otherRun.records[0].outcome.note, "");
}

// The bytes of every write, in order.
std::vector<std::string> Writes(const FakeSerialApi& api) {
  std::vector<std::string> writes;
  for (const FakeSerialApi::Call& call : api.calls)
    if (call.op == FakeSerialApi::Op::WriteFile) writes.push_back(call.bytes);
  return writes;
}

// A capture of three messages, "A" at 0, "B" at 40 ms and "C" at 100 ms, whose first message came
// 20 ms after one before it; checked as --replay checks it.
Replay ThreeMessageReplay(const test::TempDir& dir, double speed, bool loop) {
  const std::string path = dir.File("three.jsonl");
  std::ofstream(path) << "{\"device\": \"/dev/ttyUSB1\", \"baud\": 9600, \"frame\": \"8N1\"}\n"
                         "{\"gap_ms\": 20, \"hex\": \"41\"}\n"
                         "{\"gap_ms\": 40, \"hex\": \"42\"}\n"
                         "{\"gap_ms\": 60, \"hex\": \"43\"}\n";
  auto checked = CheckCaptureFile(path);
  EXPECT_TRUE(std::holds_alternative<CaptureFacts>(checked));
  return {.path = path, .speed = speed, .loop = loop, .facts = std::get<CaptureFacts>(checked)};
}

struct ReplayCase {
  const char* name;
  double speed;
  bool loop;
  std::optional<std::uint64_t> count;
  std::optional<std::chrono::nanoseconds> length;
  std::string sent;                                // every message's bytes, joined
  std::vector<std::chrono::milliseconds> offsets;  // when each fell due
};

// The recorded offsets divided by the speed; with a loop each round takes the last offset and the
// first message's own gap (100 + 20 ms).
TEST(LineRunnerTest, AReplaySendsTheRecordedBytesAtTheirScaledOffsets) {
  const ReplayCase cases[] = {
      {"as recorded", 1, false, {}, {}, "ABC", {0ms, 40ms, 100ms}},
      {"twice as fast", 2, false, {}, {}, "ABC", {0ms, 20ms, 50ms}},
      {"looped to a count", 4, true, 7, {}, "ABCABCA", {0ms, 10ms, 25ms, 30ms, 40ms, 55ms, 60ms}},
      {"looped for a length", 4, true, {}, 40ms, "ABCA", {0ms, 10ms, 25ms, 30ms}},
  };
  test::TempDir dir;
  const LineValues texts = Com1Texts();
  for (const ReplayCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSerialApi api;
    const Schedule schedule{.interval = 1000ms,
                            .count = c.count,
                            .length = c.length,
                            .start = {},
                            .replay = ThreeMessageReplay(dir, c.speed, c.loop)};
    const RecordedRun run(texts, schedule, api);
    // On a busy machine a looping line may wake a few milliseconds late: a round whose first
    // message falls due while the tick before is still going out is skipped whole, and a length
    // passed by the clock ends the line before a message due just before it.
    if (c.length)
      ASSERT_LE(run.records.size(), c.offsets.size());
    else
      ASSERT_EQ(run.records.size(), c.offsets.size());
    ASSERT_FALSE(run.records.empty());
    std::string expected;
    std::uint64_t sentTicks = 0;
    for (std::size_t i = 0; i < run.records.size(); ++i) {
      EXPECT_EQ(run.records[i].due, c.offsets[i]) << i;
      if (run.records[i].outcome.result == TickResult::Sent) {
        EXPECT_GE(run.records[i].started, run.records[i].due) << i;
        expected += c.sent[i];
        ++sentTicks;
      } else {
        EXPECT_TRUE(c.loop && run.records[i].outcome.result == TickResult::Skipped) << i;
      }
    }
    EXPECT_EQ(run.records[0].outcome.result, TickResult::Sent);
    std::string sent;
    for (const std::string& write : Writes(api)) sent += write;
    EXPECT_EQ(sent, expected);
    ASSERT_TRUE(run.report.replayLateness);
    EXPECT_EQ(run.report.replayLateness->periods, sentTicks);
    EXPECT_FALSE(run.report.period);
    EXPECT_EQ(ExitStatusOf(run.report), 0);
  }
}

// A burst recorded faster than the line can send it: each message goes out late, in its order,
// rather than being skipped as a tick on an interval would be.
TEST(LineRunnerTest, AReplaySendsAMessageDueDuringAWriteLateInsteadOfSkippingIt) {
  test::TempDir dir;
  const std::string path = dir.File("burst.jsonl");
  std::ofstream(path) << "{\"gap_ms\": null, \"hex\": \"31\"}\n{\"gap_ms\": 1, \"hex\": \"32\"}\n"
                         "{\"gap_ms\": 1, \"hex\": \"33\"}\n";
  Schedule schedule;
  schedule.replay = Replay{.path = path,
                           .speed = 1,
                           .loop = false,
                           .facts = std::get<CaptureFacts>(CheckCaptureFile(path))};
  SlowSerialApi api;
  api.writeTimes = {30ms, 30ms};
  const LineValues texts = Com1Texts();
  const RecordedRun run(texts, schedule, api);
  EXPECT_EQ(Writes(api), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(run.report.counts, (LineCounts{.ticks = 3, .sent = 3, .skipped = 0, .failed = 0}));
  ASSERT_TRUE(run.report.replayLateness);
  EXPECT_GE(run.report.replayLateness->worstDeviation, 50ms);  // the third waited for two writes
}

// A capture of `lines` checked as --replay checks it, sent with `loop`.
Replay ReplayOf(const test::TempDir& dir, const std::string& lines, bool loop) {
  const std::string path = dir.File("capture.jsonl");
  std::ofstream(path) << lines;
  auto checked = CheckCaptureFile(path);
  EXPECT_TRUE(std::holds_alternative<CaptureFacts>(checked));
  return {.path = path, .speed = 1, .loop = loop, .facts = std::get<CaptureFacts>(checked)};
}

// One message with a gap of 0 makes a round of no length: it is paced to one round a millisecond,
// and the length ends the line by the clock rather than by the capture's offsets.
TEST(LineRunnerTest, ALoopOfNoLengthIsPacedAndEndsAtItsLengthByTheClock) {
  test::TempDir dir;
  const Schedule schedule{.interval = 1000ms,
                          .count = {},
                          .length = 30ms,
                          .start = {},
                          .replay = ReplayOf(dir, "{\"gap_ms\": 0, \"hex\": \"41\"}\n", true)};
  FakeSerialApi api;
  const LineValues texts = Com1Texts();
  const auto began = std::chrono::steady_clock::now();
  const RecordedRun run(texts, schedule, api);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  ASSERT_FALSE(run.records.empty());
  EXPECT_LE(run.records.size(), 30u);
  for (std::size_t i = 0; i < run.records.size(); ++i)
    EXPECT_EQ(run.records[i].due, i * Replay::kShortestRound) << i;
  EXPECT_FALSE(run.report.stopped);
}

// A replay whose writes outlast its length ends once the clock passes it, though the next
// message's recorded offset is still within it.
TEST(LineRunnerTest, AReplaySlowerThanItsCaptureEndsAtItsLengthByTheClock) {
  test::TempDir dir;
  const Schedule schedule{.interval = 1000ms,
                          .count = {},
                          .length = 20ms,
                          .start = {},
                          .replay = ReplayOf(dir,
                                             "{\"gap_ms\": null, \"hex\": \"31\"}\n"
                                             "{\"gap_ms\": 1, \"hex\": \"32\"}\n",
                                             false)};
  SlowSerialApi api;
  api.writeTimes = {60ms};
  const LineValues texts = Com1Texts();
  const RecordedRun run(texts, schedule, api);
  EXPECT_EQ(Writes(api), (std::vector<std::string>{"1"}));
  EXPECT_EQ(run.report.counts.ticks, 1u);
}

// A looping line slower than its capture: the messages of a round go out late in their order, and
// a round whose first message falls due while a write is still going out is skipped whole.
TEST(LineRunnerTest, ALoopSkipsTheRoundsThatFellDueWhileAWriteWentOut) {
  test::TempDir dir;
  Schedule schedule;
  schedule.count = 7;
  schedule.replay = ThreeMessageReplay(dir, 1, true);  // rounds of 120 ms
  SlowSerialApi api;
  api.writeTimes = {150ms};  // outlasts the first round and the second's first message
  const LineValues texts = Com1Texts();
  const RecordedRun run(texts, schedule, api);
  EXPECT_EQ(Writes(api), (std::vector<std::string>{"A", "B", "C", "A"}));
  ASSERT_EQ(run.records.size(), 7u);
  const TickResult S = TickResult::Sent, K = TickResult::Skipped;
  const TickResult expected[] = {S, S, S, K, K, K, S};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(run.records[i].outcome.result, expected[i]) << i;
    EXPECT_EQ(run.records[i].index, i);
  }
  EXPECT_EQ(run.records[6].due, 240ms);
  EXPECT_EQ(run.report.counts.skipped, 3u);
}

// The capture is read again as the line runs: one that has gone since it was checked ends the line
// with the reason, and the run fails.
TEST(LineRunnerTest, AReplayWhoseCaptureHasGoneEndsWithTheReason) {
  test::TempDir dir;
  Schedule schedule;
  schedule.replay = ThreeMessageReplay(dir, 1, false);
  std::remove(schedule.replay->path.c_str());
  FakeSerialApi api;
  const LineValues texts = Com1Texts();
  const RecordedRun run(texts, schedule, api);
  EXPECT_TRUE(run.records.empty());
  EXPECT_EQ(run.report.failure, schedule.replay->path + ": cannot read the capture.");
  EXPECT_EQ(ExitStatusOf(run.report), 1);
}

}  // namespace
}  // namespace brannoc::cli
