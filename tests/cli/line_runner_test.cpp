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

  serial::BOOL WriteFile(serial::HANDLE file, const void* buffer, serial::DWORD count,
                         serial::DWORD* written, void* overlapped) override {
    if (holdWrites) {
      writing.set_value();
      std::unique_lock lock(mutex_);
      purgedCondition_.wait(lock, [this] { return purged_; });
      *written = 0;
      aborted_ = true;
      return 0;
    }
    if (!writeTimes.empty()) {
      std::this_thread::sleep_for(writeTimes.front());
      writeTimes.pop_front();
    }
    return FakeSerialApi::WriteFile(file, buffer, count, written, overlapped);
  }

  // May come from another thread: records nothing.
  serial::BOOL PurgeComm(serial::HANDLE, serial::DWORD flags) override {
    const std::lock_guard lock(mutex_);
    if (flags & serial::PURGE_TXABORT) purged_ = true;
    purgedCondition_.notify_all();
    return 1;
  }

  serial::SystemError GetLastError() const override {
    if (aborted_) return {serial::ERROR_OPERATION_ABORTED, "aborted", {}};
    return FakeSerialApi::GetLastError();
  }

 private:
  std::mutex mutex_;
  std::condition_variable purgedCondition_;
  bool purged_ = false;
  bool aborted_ = false;
};

LineTexts Com1Texts() {
  LineTexts texts;
  texts.port = "1";
  return texts;
}

// Runs a line to its end, keeping every record.
struct RecordedRun {
  RecordedRun(const SendSettings& settings, const Schedule& schedule, serial::SerialApi& api) {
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
  const LineTexts texts = Com1Texts();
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
  const LineTexts texts = Com1Texts();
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
  const LineTexts texts = Com1Texts();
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
  const LineTexts texts = Com1Texts();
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

TEST(LineRunnerTest, ABadTextFailsEachTickInsteadOfEndingTheLine) {
  LineTexts texts = Com1Texts();
  texts.baud = "abc";
  FakeSerialApi api;
  const RecordedRun run(
      texts, {.interval = 5ms, .count = 2, .length = {}, .start = {}, .replay = {}}, api);
  ASSERT_EQ(run.records.size(), 2u);
  for (const TickRecord& record : run.records) {
    EXPECT_EQ(record.outcome.result, TickResult::ConversionError);
    EXPECT_EQ(record.outcome.detail, "'abc' is not a valid integer value");
  }
  EXPECT_EQ(run.report.counts.failed, 2u);
  EXPECT_EQ(ExitStatusOf(run.report.counts), 1);
  EXPECT_TRUE(api.calls.empty());
}

// The Linux backend with lock files in a folder that is not there, its writes held until a test
// lets them go on.
class HeldSystemSerialApi : public serial::SerialApi {
 public:
  explicit HeldSystemSerialApi(const std::string& lockFolder)
      : system_(serial::MakePosixSerialApi(lockFolder)) {}

  std::promise<void> writing;  // kept once a write has begun
  std::promise<void> release;  // lets the write go on

  serial::HANDLE CreateFileA(const char* name, serial::DWORD access, serial::DWORD share,
                             void* security, serial::DWORD disposition, serial::DWORD flags,
                             serial::HANDLE templateFile) override {
    return system_->CreateFileA(name, access, share, security, disposition, flags, templateFile);
  }
  serial::BOOL GetCommState(serial::HANDLE file, serial::DCB* dcb) override {
    return system_->GetCommState(file, dcb);
  }
  serial::BOOL SetCommState(serial::HANDLE file, serial::DCB* dcb) override {
    return system_->SetCommState(file, dcb);
  }
  serial::BOOL SetCommTimeouts(serial::HANDLE file, serial::COMMTIMEOUTS* timeouts) override {
    return system_->SetCommTimeouts(file, timeouts);
  }
  serial::BOOL SetupComm(serial::HANDLE file, serial::DWORD in, serial::DWORD out) override {
    return system_->SetupComm(file, in, out);
  }
  serial::BOOL WriteFile(serial::HANDLE file, const void* buffer, serial::DWORD count,
                         serial::DWORD* written, void* overlapped) override {
    writing.set_value();
    release.get_future().wait();
    return system_->WriteFile(file, buffer, count, written, overlapped);
  }
  serial::BOOL ReadFile(serial::HANDLE file, void* buffer, serial::DWORD count, serial::DWORD* read,
                        void* overlapped) override {
    return system_->ReadFile(file, buffer, count, read, overlapped);
  }
  serial::BOOL FlushFileBuffers(serial::HANDLE file) override {
    return system_->FlushFileBuffers(file);
  }
  serial::BOOL PurgeComm(serial::HANDLE file, serial::DWORD flags) override {
    return system_->PurgeComm(file, flags);
  }
  serial::BOOL EscapeCommFunction(serial::HANDLE file, serial::DWORD function) override {
    return system_->EscapeCommFunction(file, function);
  }
  serial::BOOL CloseHandle(serial::HANDLE object) override { return system_->CloseHandle(object); }
  serial::SystemError GetLastError() const override { return system_->GetLastError(); }
  std::string OpenNote(serial::HANDLE file) const override { return system_->OpenNote(file); }

 private:
  std::unique_ptr<serial::SerialApi> system_;
};

// A rig whose lock folder cannot be written: the line whose open met it says so, even when another
// line's tick ends while that open's write is still going out.
TEST(LineRunnerTest, TheLineWhoseOpenMetTheLockFolderReportsIt) {
  test::TempDir dir;
  test::PtyPair pty;
  HeldSystemSerialApi held(dir.File("no-lock-folder"));
  LineTexts meets;
  meets.port = pty.SlavePath();
  const Schedule once{.interval = 10ms, .count = 1, .length = {}, .start = {}, .replay = {}};
  std::vector<TickRecord> metRecords;
  std::thread line([&] {
    LineRunner runner(
        meets, once, [&](const TickRecord& r) { metRecords.push_back(r); }, held);
    runner.Run({});
  });
  held.writing.get_future().wait();
  FakeSerialApi fake;
  const LineTexts other = Com1Texts();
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
  const LineTexts texts = Com1Texts();
  for (const ReplayCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSerialApi api;
    const Schedule schedule{.interval = 1000ms,
                            .count = c.count,
                            .length = c.length,
                            .start = {},
                            .replay = ThreeMessageReplay(dir, c.speed, c.loop)};
    const RecordedRun run(texts, schedule, api);
    std::string sent;
    for (const std::string& write : Writes(api)) sent += write;
    EXPECT_EQ(sent, c.sent.substr(0, c.offsets.size()));
    ASSERT_EQ(run.records.size(), c.offsets.size());
    for (std::size_t i = 0; i < c.offsets.size(); ++i) {
      EXPECT_EQ(run.records[i].due, c.offsets[i]) << i;
      EXPECT_GE(run.records[i].started, run.records[i].due) << i;
      EXPECT_EQ(run.records[i].outcome.result, TickResult::Sent) << i;
    }
    ASSERT_TRUE(run.report.replayLateness);
    EXPECT_EQ(run.report.replayLateness->periods, c.offsets.size());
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
  const LineTexts texts = Com1Texts();
  const RecordedRun run(texts, schedule, api);
  EXPECT_EQ(Writes(api), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(run.report.counts, (LineCounts{.ticks = 3, .sent = 3, .skipped = 0, .failed = 0}));
  ASSERT_TRUE(run.report.replayLateness);
  EXPECT_GE(run.report.replayLateness->worstDeviation, 50ms);  // the third waited for two writes
}

// The capture is read again as the line runs: one that has gone since it was checked ends the line
// with the reason, and the run fails.
TEST(LineRunnerTest, AReplayWhoseCaptureHasGoneEndsWithTheReason) {
  test::TempDir dir;
  Schedule schedule;
  schedule.replay = ThreeMessageReplay(dir, 1, false);
  std::remove(schedule.replay->path.c_str());
  FakeSerialApi api;
  const LineTexts texts = Com1Texts();
  const RecordedRun run(texts, schedule, api);
  EXPECT_TRUE(run.records.empty());
  EXPECT_EQ(run.report.failure, schedule.replay->path + ": cannot read the capture.");
  EXPECT_EQ(ExitStatusOf(run.report), 1);
}

}  // namespace
}  // namespace brannoc::cli
