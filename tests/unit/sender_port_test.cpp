// A sender's port across ticks, on the recording backend: held open for a run, reopened after a
// failure, modem lines held low, and bytes paced.
#include "transmit/sender_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial/serial_fake.h"
#include "transmit/tick.h"

namespace brannoc {
namespace {

using namespace serial;
using namespace std::chrono_literals;
using Op = FakeSerialApi::Op;

// The 8 and NOPARITY fill the nested frame settings; the stop bits keep their default.
const LineSettings kLine{"/dev/ttyACM0", 9600, 8, NOPARITY};
// The defaults leave both modem lines raised and the bytes unpaced, so a test names only what it
// varies.
PortControls Controls(bool hold, bool dtrRaised = true, bool rtsRaised = true,
                      std::optional<std::chrono::microseconds> byteGap = std::nullopt) {
  PortControls controls;
  controls.hold = hold;
  controls.dtrRaised = dtrRaised;
  controls.rtsRaised = rtsRaised;
  controls.byteGap = byteGap;
  return controls;
}

const PortControls kHold = Controls(true);

std::size_t Count(const FakeSerialApi& api, Op op) {
  const std::vector<Op> ops = api.Ops();
  return static_cast<std::size_t>(std::count(ops.begin(), ops.end(), op));
}

TEST(SenderPortTest, HeldPortIsOpenedAndSetUpOnceAndClosedOnceAtTheEnd) {
  FakeSerialApi api;
  {
    // The inner scope ends the sender's life before the final counts, since its destructor is what
    // closes a held port.
    SenderPort port(api);
    for (int tick = 0; tick < 5; ++tick) {
      const PortWrite write = port.Write(kLine, kHold, "hello");
      EXPECT_EQ(write.failedCall, SerialCall::None);
      EXPECT_EQ(write.written, 5u);
      EXPECT_FALSE(write.reopenedAfter);
      EXPECT_TRUE(port.Holding());
    }
    EXPECT_EQ(Count(api, Op::CloseHandle), 0u);
  }
  EXPECT_EQ(Count(api, Op::CreateFileA), 1u);
  EXPECT_EQ(Count(api, Op::GetCommState), 2u);  // read, and read back after the set
  EXPECT_EQ(Count(api, Op::SetCommState), 1u);
  EXPECT_EQ(Count(api, Op::WriteFile), 5u);
  EXPECT_EQ(Count(api, Op::FlushFileBuffers), 5u);
  EXPECT_EQ(Count(api, Op::CloseHandle), 1u);
  EXPECT_EQ(api.Ops().back(), Op::CloseHandle);
}

TEST(SenderPortTest, WithoutHoldEveryWriteOpensAndClosesAsTheWindowDoes) {
  FakeSerialApi api;
  SenderPort port(api);
  port.Write(kLine, {}, "a");
  port.Write(kLine, {}, "b");
  EXPECT_FALSE(port.Holding());
  // The comparison is exact, so one extra or misplaced call fails the test. The state is read back
  // after it is set, and time-outs and queue sizes are in place before the first byte is written.
  const std::vector<Op> tick = {Op::CreateFileA,  Op::GetCommState,     Op::SetCommState,
                                Op::GetCommState, Op::SetCommTimeouts,  Op::SetupComm,
                                Op::WriteFile,    Op::FlushFileBuffers, Op::CloseHandle};
  std::vector<Op> twice = tick;
  twice.insert(twice.end(), tick.begin(), tick.end());
  EXPECT_EQ(api.Ops(), twice);
}

// A device that vanishes, or a far end that stalls, closes the held port with what was queued
// purged; the next tick opens it again and says why it had to.
struct ReopenCase {
  // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits or
  // underscores, as GoogleTest requires.
  const char* name;
  Op failing;
  FailureKind kind;
  DWORD code;
  // Stands for two things: the result of the tick that fails, and the reason given by the later
  // tick that opens the port again.
  TickResult closedBy;
  const char* words;  // what the reopening tick's words end with
};

const ReopenCase kReopenCases[] = {
    {"vanished", Op::WriteFile, FailureKind::Vanished, ERROR_IO_DEVICE, TickResult::DeviceVanished,
     "; reopened /dev/ttyACM0, which had vanished"},
    {"stalled", Op::FlushFileBuffers, FailureKind::TimedOut, ERROR_TIMEOUT,
     TickResult::FarEndStalled, "; reopened /dev/ttyACM0, whose far end had stopped taking bytes"},
};

class SenderPortReopen : public testing::TestWithParam<ReopenCase> {};

TEST_P(SenderPortReopen, FailureClosesAndPurgesAndTheNextTickReopens) {
  const ReopenCase& c = GetParam();
  FakeSerialApi api;
  SenderPort port(api);
  // This write opens the port, so the failure armed next strikes a port already held and not an
  // open.
  ASSERT_EQ(port.Write(kLine, kHold, "one").failedCall, SerialCall::None);

  api.failing = {{c.failing, {c.kind, c.code, "gone", {}}}};
  // Forgets the first write's calls, so the list examined below holds the failing write alone.
  api.calls.clear();
  EXPECT_NE(port.Write(kLine, kHold, "two").failedCall, SerialCall::None);
  EXPECT_FALSE(port.Holding());
  const std::vector<Op> ops = api.Ops();
  // With fewer than two calls the unsigned index size() - 2 would wrap round, so the test stops
  // here instead.
  ASSERT_GE(ops.size(), 2u);
  // The purge has to come first because it needs the open handle. Closing a terminal with output
  // still queued can wait for that output to drain.
  EXPECT_EQ(ops[ops.size() - 2], Op::PurgeComm);
  EXPECT_EQ(ops.back(), Op::CloseHandle);

  // Still gone at the next tick: nothing opens, nothing is reported as reopened.
  api.failing = {{Op::CreateFileA,
                  {FailureKind::NotFound, ERROR_FILE_NOT_FOUND, "No such file or directory", {}}}};
  // A failed open must not replace the remembered reason. The write of "four" below still reports
  // the original kind and code, not this NotFound.
  const PortWrite missing = port.Write(kLine, kHold, "three");
  EXPECT_EQ(missing.failedCall, SerialCall::CreateFileA);
  EXPECT_FALSE(missing.reopenedAfter);

  api.failing.clear();
  api.calls.clear();
  const PortWrite back = port.Write(kLine, kHold, "four");
  EXPECT_EQ(back.failedCall, SerialCall::None);
  // Stops the test before an empty optional is dereferenced.
  ASSERT_TRUE(back.reopenedAfter);
  EXPECT_EQ(back.reopenedAfter->error.kind, c.kind);
  EXPECT_EQ(back.reopenedAfter->error.code, c.code);
  EXPECT_EQ(api.Ops().front(), Op::CreateFileA);
  EXPECT_EQ(api.Find(Op::WriteFile)->bytes, "four");
  // The write that reports the reason also uses it up. This one goes to the port that "four" left
  // open and has nothing to tell.
  EXPECT_FALSE(port.Write(kLine, kHold, "five").reopenedAfter) << "reported once";
}

// Same sequence as above, seen one level higher: the tick turns the stored failure into a
// TickResult, and Describe adds it to the end of its sentence.
TEST_P(SenderPortReopen, TheReopeningTickSaysWhyInItsWords) {
  const ReopenCase& c = GetParam();
  struct HeldSettings : SendSettings {
    std::string PortText() const override { return "/dev/ttyACM0"; }
    std::string BaudText() const override { return "9600"; }
    std::string FrameText() const override { return "8N1"; }
    int FormatIndex() const override { return Dravel; }
    std::string FileName() const override { return {}; }
    // Without hold the port would close after each tick, and the third one would be an ordinary
    // open with no failure to explain.
    PortControls Controls() const override { return kHold; }
  } settings;
  FakeSerialApi api;
  SenderPort port(api);
  SenderState state{.sending = true, .buffer = {}};
  // Opens the port and leaves it held for the failing tick that follows.
  RunTick(settings, state, port);
  api.failing = {{c.failing, {c.kind, c.code, "gone", {}}}};
  EXPECT_EQ(RunTick(settings, state, port).result, c.closedBy);
  api.failing.clear();
  const TickOutcome reopened = RunTick(settings, state, port);
  EXPECT_EQ(reopened.result, TickResult::Sent);
  EXPECT_EQ(reopened.reopenedAfter, c.closedBy);
  // The time on the wire comes between this beginning and the ending checked next, so the two are
  // compared separately. 116 bytes is the length of the Dravel message.
  EXPECT_TRUE(Describe(reopened).starts_with("sent 116 bytes to /dev/ttyACM0, 9600 8N1, "))
      << Describe(reopened);
  EXPECT_TRUE(Describe(reopened).ends_with(c.words)) << Describe(reopened);
}

INSTANTIATE_TEST_SUITE_P(Table, SenderPortReopen, testing::ValuesIn(kReopenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A held port serves one set of line settings. When the baud goes from 9600 to 115200, the old
// handle is closed and the new rate is set on a fresh one.
TEST(SenderPortTest, OtherSettingsCloseTheHeldPortAndOpenItAnew) {
  FakeSerialApi api;
  SenderPort port(api);
  port.Write(kLine, kHold, "a");
  LineSettings faster = kLine;
  faster.baudRate = 115200;
  const PortWrite write = port.Write(faster, kHold, "b");
  EXPECT_FALSE(write.reopenedAfter) << "a change of settings is no failure to report";
  EXPECT_EQ(Count(api, Op::CreateFileA), 2u);
  EXPECT_EQ(Count(api, Op::CloseHandle), 1u);
  // The last call is a flush and not a close, so the second port is still held after its write.
  EXPECT_EQ(api.calls.back().op, Op::FlushFileBuffers);
  std::vector<DWORD> rates;
  for (const auto& call : api.calls)
    if (call.op == Op::SetCommState) rates.push_back(call.dcb.BaudRate);
  EXPECT_EQ(rates, (std::vector<DWORD>{9600, 115200}));
}

// Each combination of the two modem lines: the lines held low are lowered right after the open
// (the Linux backend's modem-control calls), and the DCB asks the same of the driver (what the
// Windows backend hands to SetCommState).
struct ModemCase {
  bool dtr, rts;
  std::vector<DWORD> lowered;  // EscapeCommFunction's functions, in order
  DWORD dtrControl, rtsControl;
};

const ModemCase kModemCases[] = {
    {true, true, {}, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
    {false, true, {CLRDTR}, DTR_CONTROL_DISABLE, RTS_CONTROL_ENABLE},
    {true, false, {CLRRTS}, DTR_CONTROL_ENABLE, RTS_CONTROL_DISABLE},
    {false, false, {CLRDTR, CLRRTS}, DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE},
};

class ModemLines : public testing::TestWithParam<ModemCase> {};

TEST_P(ModemLines, LowLinesAreLoweredRightAfterTheOpenAndKeptLowByTheDcb) {
  const ModemCase& c = GetParam();
  FakeSerialApi api;
  WriteToPort(kLine, "x", api, nullptr, Controls(false, c.dtr, c.rts));
  std::vector<DWORD> lowered;
  // Index 0 is the open, so the first lowering must be call 1 and the second call 2. Each one
  // found is checked against the next index, which fails if another call comes between them.
  std::size_t at = 1;
  for (const auto& call : api.calls) {
    if (call.op != Op::EscapeCommFunction) continue;
    lowered.push_back(call.function);
    EXPECT_EQ(api.calls[at++].op, Op::EscapeCommFunction) << "before anything else";
  }
  EXPECT_EQ(lowered, c.lowered);
  const DCB& dcb = api.Find(Op::SetCommState)->dcb;
  // Each of the two controls is a two-bit field within the DCB's flags; the 2 is that width.
  EXPECT_EQ(DcbField(dcb, dcb_bit::fDtrControl, 2), c.dtrControl);
  EXPECT_EQ(DcbField(dcb, dcb_bit::fRtsControl, 2), c.rtsControl);
}

INSTANTIATE_TEST_SUITE_P(Table, ModemLines, testing::ValuesIn(kModemCases));

// Refusing the modem-line call does not count as a failed write. The refusal travels beside the
// result, with a flag for each line that was asked to be low.
TEST(SenderPortTest, APortWithoutModemLinesStillSendsAndSaysSoOnce) {
  FakeSerialApi api;
  api.failing = {{Op::EscapeCommFunction,
                  {FailureKind::NotSupported, ERROR_NOT_SUPPORTED, "Inappropriate ioctl", {}}}};
  SenderPort port(api);
  const PortControls low = Controls(false, false, false);
  const PortWrite first = port.Write(kLine, low, "abc");
  EXPECT_EQ(first.failedCall, SerialCall::None);
  EXPECT_EQ(first.written, 3u);
  ASSERT_TRUE(first.modemLinesRefused);
  EXPECT_TRUE(first.modemLinesRefused->dtr);
  EXPECT_TRUE(first.modemLinesRefused->rts);
  // The device name comes from the caller, so this text can name another port than the one written
  // to.
  EXPECT_EQ(ModemLinesNote("/dev/pts/3", *first.modemLinesRefused),
            "/dev/pts/3 cannot hold DTR and RTS low (Inappropriate ioctl): it may have no modem "
            "lines; the messages go out all the same");
  // The port is not held, so this write opens it again, yet the refusal already told is left out.
  EXPECT_FALSE(port.Write(kLine, low, "abc").modemLinesRefused);
}

// What an open meets (a lock folder it cannot write) comes with every open; a sender tells it once,
// whether it opens the port at every write or holds it.
TEST(SenderPortTest, WhatTheOpenMetIsToldOnce) {
  for (const bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "held" : "opened at every write");
    FakeSerialApi api;
    api.openNote = "no lock file for /dev/ttyACM0";
    SenderPort port(api);
    const PortControls controls = Controls(hold, true, true);
    EXPECT_EQ(port.Write(kLine, controls, "a").note, api.openNote);
    // Forces a second open in the held case too. Without it a held sender would have no second
    // note to suppress, and the check on "b" would prove nothing there.
    port.Close();
    EXPECT_EQ(port.Write(kLine, controls, "b").note, "");
    EXPECT_EQ(port.Write(kLine, controls, "c").note, "");
  }
}

TEST(SenderPortTest, ByteGapWritesAndDrainsEachByteWithinABoundGrownByTheGaps) {
  FakeSerialApi api;
  const PortControls paced = Controls(false, true, true, 20ms);
  const auto started = std::chrono::steady_clock::now();
  const PortWrite write = WriteToPort(kLine, "hello", api, nullptr, paced);
  // Gaps lie between bytes, so five bytes have four of them, 80 ms in all. Only a lower limit is
  // checked here, as a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4 * 20ms) << "four gaps";
  EXPECT_EQ(write.failedCall, SerialCall::None);
  EXPECT_EQ(write.written, 5u);
  std::string bytes;
  // Keeps just the three calls repeated for each byte, in order, and leaves out the opening and
  // closing ones.
  std::vector<Op> perByte;
  for (const auto& call : api.calls) {
    if (call.op == Op::WriteFile) bytes += call.bytes;
    if (call.op == Op::SetCommTimeouts || call.op == Op::WriteFile ||
        call.op == Op::FlushFileBuffers)
      perByte.push_back(call.op);
  }
  EXPECT_EQ(bytes, "hello");
  for (const auto& call : api.calls) {
    if (call.op == Op::WriteFile) {
      EXPECT_EQ(call.bytes.size(), 1u);
    }
  }
  // Five bytes with three calls each. The loop then compares them in threes, so a byte sent
  // without a fresh time-out or its own drain would show up.
  ASSERT_EQ(perByte.size(), 15u);
  for (std::size_t i = 0; i < perByte.size(); i += 3)
    EXPECT_EQ(std::vector<Op>(perByte.begin() + i, perByte.begin() + i + 3),
              (std::vector<Op>{Op::SetCommTimeouts, Op::WriteFile, Op::FlushFileBuffers}));
  // The first byte may take the message's own bound (1011 ms at 9600 baud) and the four gaps.
  const DWORD first = api.Find(Op::SetCommTimeouts)->timeouts.WriteTotalTimeoutConstant;
  // Together the two limits accept 1061 to 1091 ms, so a bound up to 30 ms short of the full sum
  // still passes.
  EXPECT_LE(first, 1011u + 80u);
  EXPECT_GE(first, 1011u + 80u - 30u);
}

TEST(SenderPortTest, AnAbortEndsAPacedWriteInItsGap) {
  // Tells when the first byte has been drained, that is when the gap after it begins.
  struct DrainSignal : FakeSerialApi {
    // Set by the writer thread and polled by the test's thread, hence atomic.
    std::atomic<bool> drained{false};
    SerialResult FlushFileBuffers(HANDLE file) override {
      // The base call comes first, so the flag rises only after the fake has handled the drain.
      SerialResult drainedNow = FakeSerialApi::FlushFileBuffers(file);
      drained = true;
      return drainedNow;
    }
  } api;
  // Shared by both threads: the writer is given its address and the test's thread calls Abort on
  // it, so it has to outlive the join.
  WriteAbort abort;
  PortWrite write;
  const auto started = std::chrono::steady_clock::now();
  std::thread writer(
      [&] { write = WriteToPort(kLine, "ab", api, &abort, Controls(false, true, true, 60s)); });
  while (!api.drained) std::this_thread::sleep_for(1ms);
  // The second byte is still waiting behind a 60 s gap, which makes the count of one written byte
  // certain.
  abort.Abort();
  // The writer thread assigns the result, so it may be read only after the join.
  writer.join();
  // Half the gap: a write that slept through its 60 s could not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(write.written, 1u);
  EXPECT_EQ(write.error.kind, FailureKind::Aborted);
  EXPECT_EQ(write.error.code, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(ClassifyFailure(write.failedCall, write.error.kind), TickResult::Abandoned);
}

// A read's wait ended from another thread (a line's stop) is no failure of the port: the read
// gives nothing, the port stays held, and every read after it returns at once without asking.
TEST(SenderPortTest, AnAbortForReadsEndsAReadInWaitWithoutFailingThePort) {
  // A far end that sends nothing: a read waits until the port is purged, as a terminal does.
  struct WaitsForPurge : FakeSerialApi {
    // Guards the two fields below, which the reading thread and the aborting thread both use.
    std::mutex mutex;
    std::condition_variable changed;
    bool reading = false;
    // Empty until a purge arrives, then holds its flags; a read waits for it to be filled.
    std::optional<DWORD> purged;
    SerialResult ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* read,
                          void* overlapped) override {
      {
        std::unique_lock lock(mutex);
        // Set under the lock before waiting, so the test can hold its abort back until a read is
        // really in progress.
        reading = true;
        changed.notify_all();
        // The predicate also covers a purge that came before the wait began; the read then goes
        // straight on.
        changed.wait(lock, [this] { return purged.has_value(); });
      }
      // Lets the fake handle the call as usual, but drops its answer in favour of the aborted one
      // below.
      static_cast<void>(FakeSerialApi::ReadFile(file, buffer, count, read, overlapped));
      return SerialFailure{FailureKind::Aborted, ERROR_OPERATION_ABORTED, "ended", {}};
    }
    SerialResult PurgeComm(HANDLE file, DWORD flags) override {
      const std::lock_guard lock(mutex);
      purged = flags;
      changed.notify_all();
      // Runs with the lock still held, so it finishes before the woken read can leave its wait and
      // call into the fake itself.
      return FakeSerialApi::PurgeComm(file, flags);
    }
  } api;
  // Ends::Reads picks what the abort cuts short. The purge expected below carries PURGE_RXABORT
  // and no flag for output.
  WriteAbort abort(WriteAbort::Ends::Reads);
  SenderPort port(api);
  std::string bytes;
  PortRead read;
  std::thread reader([&] { read = port.Read(kLine, kHold, 60s, bytes, &abort); });
  {
    // Aborting before the read waits would test another path, the one where a read returns without
    // asking.
    std::unique_lock lock(api.mutex);
    api.changed.wait(lock, [&] { return api.reading; });
  }
  abort.Abort();
  reader.join();
  // Checked after the join, when neither thread can still change the fields, so no lock is taken.
  EXPECT_EQ(api.purged, PURGE_RXABORT);
  EXPECT_FALSE(read.Failed());
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(port.Holding());

  // Once purged, the fake would answer a further ReadFile at once, so a quick return proves
  // nothing. An unchanged count shows that the abort, still in force, kept the read from the port.
  const std::size_t reads = Count(api, Op::ReadFile);
  EXPECT_FALSE(port.Read(kLine, kHold, 60s, bytes, &abort).Failed());
  EXPECT_EQ(Count(api, Op::ReadFile), reads);
  EXPECT_EQ(Count(api, Op::CloseHandle), 0u);
}

}  // namespace
}  // namespace brannoc
