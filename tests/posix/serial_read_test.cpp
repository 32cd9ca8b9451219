// ReadFile of the POSIX backend on a pseudo-terminal: each COMMTIMEOUTS read mode, an abort, what
// arrived before dropped, and a line that hangs up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/serial/serial_api.h"
#include "platform/serial/serial_posix.h"
#include "tests/support/pty_pair.h"

namespace brannoc {
namespace {

using namespace serial;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Opens COM1 on a pseudo-terminal through an API object of its own. The test plays the far end by
// writing to the master, at once or from a second thread, and reads through ReadFile.
class SerialReadTest : public testing::Test {
 protected:
  void SetUp() override {
    pty.MapAs('1');
    const OpenResult open =
        api->CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0);
    ASSERT_TRUE(open.Opened()) << open.result.Failure().text;
    port = open.handle;
  }
  // TearDown runs even when the assertion in SetUp failed, so the handle may still be the invalid
  // one.
  void TearDown() override {
    if (port != INVALID_HANDLE_VALUE) static_cast<void>(api->CloseHandle(port));
  }

  // The two zeros at the end are the write timeouts, which these tests leave unlimited.
  void SetReadTimeouts(DWORD interval, DWORD multiplier, DWORD constant) {
    COMMTIMEOUTS timeouts{interval, multiplier, constant, 0, 0};
    ASSERT_TRUE(api->SetCommTimeouts(port, &timeouts).Succeeded());
  }

  // The master writes `bytes` after `after`.
  void SendLater(std::string bytes, std::chrono::milliseconds after) {
    // The future is kept because one from std::async waits for its task when destroyed; dropping
    // it here would make SendLater block until the bytes were sent.
    writer = std::async(std::launch::async, [this, bytes, after] {
      std::this_thread::sleep_for(after);
      ASSERT_EQ(::write(pty.Master(), bytes.data(), bytes.size()),
                static_cast<ssize_t>(bytes.size()));
    });
  }

  struct Read {
    SerialResult result;
    std::string bytes;
    Clock::duration took{};
  };
  Read ReadUpTo(DWORD count) {
    Read result;
    std::string buffer(count, '\0');
    DWORD read = 0;
    const auto began = Clock::now();
    result.result = api->ReadFile(port, buffer.data(), count, &read, nullptr);
    result.took = Clock::now() - began;
    // The buffer starts as `count` NULs, so it is cut to the number of bytes reported.
    result.bytes = buffer.substr(0, read);
    return result;
  }

  test::TempDir locks;
  std::unique_ptr<SerialApi> api = MakePosixSerialApi(locks.File("missing"));
  test::PtyPair pty;
  HANDLE port = INVALID_HANDLE_VALUE;
  // Declared last, hence destroyed first: it waits for the writing thread while the pty is still
  // there.
  std::future<void> writer;
};

TEST_F(SerialReadTest, ReturnAtOnceGivesWhatIsThereOrNothing) {
  SetReadTimeouts(MAXDWORD, 0, 0);
  const Read nothing = ReadUpTo(16);
  EXPECT_TRUE(nothing.result.Succeeded());
  EXPECT_EQ(nothing.bytes, "");
  EXPECT_LT(nothing.took, 1s);

  ASSERT_EQ(::write(pty.Master(), "ab", 2), 2);
  std::this_thread::sleep_for(50ms);  // the pty hands the bytes over asynchronously
  EXPECT_EQ(ReadUpTo(16).bytes, "ab");
}

TEST_F(SerialReadTest, AnyBytesModeReturnsOnTheFirstBytesOrAfterItsTime) {
  SetReadTimeouts(MAXDWORD, MAXDWORD, 10'000);
  SendLater("*IDN?\n", 50ms);
  const Read arrived = ReadUpTo(64);
  EXPECT_TRUE(arrived.result.Succeeded());
  EXPECT_EQ(arrived.bytes, "*IDN?\n");
  EXPECT_LT(arrived.took, 5s);  // far less than the 10 s it may wait

  SetReadTimeouts(MAXDWORD, MAXDWORD, 100);
  const Read silent = ReadUpTo(64);
  EXPECT_TRUE(silent.result.Succeeded());
  EXPECT_EQ(silent.bytes, "");
  // One millisecond below the 100 ms asked for, to allow for rounding in the timers.
  EXPECT_GE(silent.took, 99ms);
}

TEST_F(SerialReadTest, CountModeWaitsForEveryByteWithinTheTotal) {
  // The total is multiplier times count plus constant, here 0 * 5 + 10,000 ms. A zero interval
  // sets no limit on the gap between bytes.
  SetReadTimeouts(0, 0, 10'000);
  SendLater("abcde", 50ms);
  const Read whole = ReadUpTo(5);
  EXPECT_TRUE(whole.result.Succeeded());
  EXPECT_EQ(whole.bytes, "abcde");

  // The interval ends a read that got some bytes and then none.
  SetReadTimeouts(50, 0, 10'000);
  // Two of the five bytes come, so the 50 ms gap after them has to end the read long before the 10
  // s total.
  SendLater("xy", 10ms);
  const Read part = ReadUpTo(5);
  EXPECT_TRUE(part.result.Succeeded());
  EXPECT_EQ(part.bytes, "xy");
  EXPECT_LT(part.took, 5s);
}

TEST_F(SerialReadTest, PurgeEndsAWaitingRead) {
  SetReadTimeouts(0, 0, 0);  // no limit at all
  // The pause gives the read on the main thread time to start waiting; with no timeout set, the
  // abort is what ends it.
  auto purge = std::async(std::launch::async, [this] {
    std::this_thread::sleep_for(50ms);
    static_cast<void>(api->PurgeComm(port, PURGE_RXABORT));
  });
  const Read ended = ReadUpTo(8);
  ASSERT_FALSE(ended.result.Succeeded());
  EXPECT_EQ(ended.result.Failure().kind, FailureKind::Aborted);
}

TEST_F(SerialReadTest, PurgeDropsWhatArrivedUnreadAndKeepsWhatComesAfter) {
  ASSERT_EQ(::write(pty.Master(), "stale", 5), 5);
  std::this_thread::sleep_for(50ms);  // the pty hands the bytes over asynchronously
  ASSERT_TRUE(api->PurgeComm(port, PURGE_RXCLEAR).Succeeded());
  COMMTIMEOUTS anyBytes = AnyBytesReadTimeouts(10'000);
  ASSERT_TRUE(api->SetCommTimeouts(port, &anyBytes).Succeeded());
  SendLater("fresh", 50ms);
  EXPECT_EQ(ReadUpTo(16).bytes, "fresh");
}

TEST_F(SerialReadTest, AFarEndThatGoesAwayFailsTheRead) {
  SetReadTimeouts(MAXDWORD, MAXDWORD, 10'000);
  // The time limit of 10 s is still far off, so a result within 5 s must come from the hang-up and
  // not from the timeout.
  pty.CloseMaster();
  const Read gone = ReadUpTo(8);
  ASSERT_FALSE(gone.result.Succeeded());
  EXPECT_EQ(gone.result.Failure().kind, FailureKind::Vanished);
  EXPECT_LT(gone.took, 5s);
}

}  // namespace
}  // namespace brannoc
