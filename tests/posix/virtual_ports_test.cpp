// Virtual lines opened through the system's serial calls, as a run's lines open them.
#include "platform/serial/virtual_ports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "tests/support/unique_dir.h"

namespace brannoc::serial {
namespace {

namespace fs = std::filesystem;

// What the far end (the software under test) reads within `wait`.
std::string ReadFar(int fd, std::size_t want, std::chrono::milliseconds wait) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

class VirtualPortsTest : public testing::Test {
 protected:
  VirtualPortsTest() {
    ports.Add(std::make_unique<VirtualLine>(folder, "psu"));
    name = (folder / "psu").string();
  }
  ~VirtualPortsTest() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  HANDLE Open() {
    OpenResult open = ports.CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING, 0, 0);
    EXPECT_TRUE(open.Opened()) << (open.Opened() ? "" : open.result.Failure().text);
    return open.handle;
  }

  const fs::path root = test::MakeUniqueDir("brannoc-ports");
  const fs::path folder = root / "run";
  std::unique_ptr<SerialApi> system = MakeSystemSerialApi();
  VirtualPorts ports{*system};
  std::string name;
};

// The name opens the near end: what a line writes, the software reads at the name, and back;
// settings given are kept and read back, never set on the terminal the far end set up.
TEST_F(VirtualPortsTest, ANameOpensTheNearEndBothWaysAndKeepsItsSettingsToItself) {
  const int far = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(far, 0);
  const HANDLE port = Open();
  DCB dcb{};
  ASSERT_TRUE(ports.GetCommState(port, &dcb));
  dcb.BaudRate = 19200;
  dcb.ByteSize = 7;
  dcb.Parity = EVENPARITY;
  ASSERT_TRUE(ports.SetCommState(port, &dcb));
  DCB back{};
  ASSERT_TRUE(ports.GetCommState(port, &back));
  EXPECT_EQ(back.BaudRate, 19200u);
  EXPECT_EQ(back.ByteSize, 7);
  EXPECT_FALSE(ports.CarriesFrames(port));

  DWORD written = 0;
  ASSERT_TRUE(ports.WriteFile(port, "*IDN?\n", 6, &written, nullptr));
  EXPECT_EQ(written, 6u);
  EXPECT_EQ(ReadFar(far, 6, std::chrono::seconds(10)), "*IDN?\n");
  ASSERT_EQ(::write(far, "ok\n", 3), 3);
  COMMTIMEOUTS wait = AnyBytesReadTimeouts(5000);
  ASSERT_TRUE(ports.SetCommTimeouts(port, &wait));
  char reply[16];
  DWORD read = 0;
  ASSERT_TRUE(ports.ReadFile(port, reply, sizeof reply, &read, nullptr));
  EXPECT_EQ(std::string(reply, read), "ok\n");
  EXPECT_TRUE(ports.CloseHandle(port));
  ::close(far);
}

// Unplugged: a read waiting on the port ends at once as Vanished, the far end hangs up, and the
// name opens nothing until it is plugged in again.
TEST_F(VirtualPortsTest, UnpluggingEndsTheWaitingReadAndTheNameOpensNothingUntilPluggedIn) {
  const int far = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(far, 0);
  const HANDLE port = Open();
  COMMTIMEOUTS wait = AnyBytesReadTimeouts(60'000);
  ASSERT_TRUE(ports.SetCommTimeouts(port, &wait));
  SerialResult readResult;
  std::jthread reader([&] {
    char buffer[16];
    DWORD read = 0;
    readResult = ports.ReadFile(port, buffer, sizeof buffer, &read, nullptr);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely waiting by now
  ports.Unplug(name);
  reader.join();
  ASSERT_FALSE(readResult);
  EXPECT_EQ(readResult.Failure().kind, FailureKind::Vanished);
  EXPECT_TRUE(ports.Unplugged(name));
  pollfd hung{far, POLLIN, 0};
  ASSERT_EQ(::poll(&hung, 1, 10'000), 1) << "the far end sees the hang-up before the port closes";
  EXPECT_NE(hung.revents & POLLHUP, 0);
  DWORD written = 0;
  EXPECT_EQ(ports.WriteFile(port, "x", 1, &written, nullptr).Failure().kind, FailureKind::Vanished);
  EXPECT_TRUE(ports.CloseHandle(port));
  ::close(far);

  OpenResult meanwhile = ports.CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                           OPEN_EXISTING, 0, 0);
  ASSERT_FALSE(meanwhile.Opened());
  EXPECT_EQ(meanwhile.result.Failure().kind, FailureKind::NotFound);

  EXPECT_EQ(ports.Plug(name), std::nullopt);
  const int again = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(again, 0);
  const HANDLE reopened = Open();
  ASSERT_TRUE(ports.WriteFile(reopened, "back", 4, &written, nullptr));
  EXPECT_EQ(ReadFar(again, 4, std::chrono::seconds(10)), "back");
  EXPECT_TRUE(ports.CloseHandle(reopened));
  ::close(again);
}

// A line that ticks into a name nobody reads never fills the terminal: what is left unread past
// the bound is thrown away, and every write goes through at once.
TEST_F(VirtualPortsTest, WritesNobodyReadsNeverFillTheLine) {
  const HANDLE port = Open();
  COMMTIMEOUTS bounded{0, 0, 0, 0, 2000};
  ASSERT_TRUE(ports.SetCommTimeouts(port, &bounded));
  const std::string tick(1000, 'x');
  for (int i = 0; i < 200; ++i) {
    DWORD written = 0;
    ASSERT_TRUE(
        ports.WriteFile(port, tick.data(), static_cast<DWORD>(tick.size()), &written, nullptr))
        << "tick " << i;
    ASSERT_EQ(written, tick.size()) << "tick " << i;
  }
  EXPECT_TRUE(ports.CloseHandle(port));
}

// A name that is no virtual line goes to the system as ever.
TEST_F(VirtualPortsTest, OtherNamesGoToTheSystem) {
  OpenResult open = ports.CreateFileA((root / "missing").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, OPEN_EXISTING, 0, 0);
  ASSERT_FALSE(open.Opened());
  EXPECT_EQ(open.result.Failure().kind, FailureKind::NotFound);
}

}  // namespace
}  // namespace brannoc::serial
