// Whole ticks through the real backend onto pseudo-terminals standing in for serial ports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <string>
#include <thread>

#include "platform/ports/lock_file.h"
#include "platform/serial/serial_api.h"
#include "tests/support/child_process.h"
#include "tests/support/pty_pair.h"
#include "tests/support/system_serial.h"
#include "tests/support/tick_settings.h"
#include "transmit/messages.h"
#include "transmit/tick.h"

namespace brannoc {
namespace {

using namespace serial;
namespace fs = std::filesystem;

// Runs a whole tick against COM1 on a pseudo-terminal. Tick() returns what reached the master and
// leaves the outcome in `last`, so a test can compare what was reported with what arrived. Tests
// that fill the line call RunTick directly, since Tick() goes on to write a marker through the
// slave.
class PtyTickTest : public test::PtyLineTest {
 protected:
  // What one tick with the current settings puts on the line.
  std::string Tick() {
    last = RunTick(settings, sender, test::SystemSerial());
    return pty.TakeReceived();
  }

  // Whether an opener that is not us could have the port for itself right now.
  static bool PortIsFree(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the terminal from
    // becoming the controlling one. The open itself is part of the probe: a terminal still marked
    // exclusive refuses it, except to a privileged process.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // An flock belongs to the open file, so this one conflicts even with a lock taken elsewhere in
    // this process. The close below gives it up again.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  test::TickSettings settings;
  TickOutcome last;  // of the last Tick()
};

// The length is written out and not taken from the message table, so a table entry that grew or
// shrank fails the test too.
struct FixedMessageCase {
  const char* name;
  int format;
  std::size_t length;
};

class FixedMessageTickTest : public PtyTickTest,
                             public testing::WithParamInterface<FixedMessageCase> {};

TEST_P(FixedMessageTickTest, DeliversExactlyTheMessage) {
  settings.format = GetParam().format;
  const std::string received = Tick();
  EXPECT_EQ(received.size(), GetParam().length);
  // The format number is also the index of its message in the table.
  EXPECT_EQ(received, SampleMessageBytes(SampleMessages()[GetParam().format]));
  EXPECT_EQ(last.result, TickResult::Sent);
  EXPECT_EQ(last.bytesWritten, GetParam().length);
  EXPECT_EQ(last.device, pty.SlavePath());
  // A second tick opens the port afresh and sends the same bytes again.
  EXPECT_EQ(Tick(), received);
}

// The last argument turns each case's name into the test's suffix, so a failure shows the message
// and not an index.
INSTANTIATE_TEST_SUITE_P(Formats, FixedMessageTickTest,
                         testing::Values(FixedMessageCase{"Dravel", Dravel, 116},
                                         FixedMessageCase{"Vesk", Vesk, 127},
                                         FixedMessageCase{"Zobrin", Zobrin, 91}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every byte value, NUL included, in a repeating pattern.
std::string AllByteValues(std::size_t size) {
  std::string bytes(size, '\0');
  // 7 and 256 have no common factor, so 256 neighbouring indices give 256 different values: index
  // 36 gives 252, index 37 gives 259 % 256 = 3, and index 256 starts again at 0. A file of 300
  // bytes therefore holds every value.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7) % 256);
  return bytes;
}

TEST_F(PtyTickTest, SpecialFileArrivesWithItsNulBytes) {
  test::TempDir dir;
  settings.format = Special;
  settings.file = dir.File("special.bin");
  for (const std::size_t size : {0u, 300u, 1023u, 1500u}) {
    const std::string contents = AllByteValues(size);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the tick reads it.
    std::ofstream(settings.file, std::ios::binary | std::ios::trunc) << contents;
    // substr accepts a count beyond the end, so one expectation serves both files that fit the
    // buffer and files that are cut at its capacity.
    EXPECT_EQ(Tick(), contents.substr(0, MessageBuffer::Capacity)) << size << " bytes";
  }
}

TEST_F(PtyTickTest, StandardRateAndRawModeAreVisibleOnTheTerminal) {
  struct {
    const char* baud;
    speed_t code;
    DWORD rate;
  } const cases[] = {{"19200", B19200, 19200}, {"300", B300, 300}, {"115200", B115200, 115200}};
  for (const auto& c : cases) {
    settings.baud = c.baud;
    EXPECT_EQ(Tick().size(), 116u) << c.baud;
    // Line settings belong to the terminal and not to a descriptor, so the test's own slave still
    // shows them after the tick has closed its port.
    termios line{};
    ASSERT_EQ(::tcgetattr(pty.Slave(), &line), 0);
    EXPECT_EQ(::cfgetospeed(&line), c.code) << c.baud;
    // With OPOST set the terminal could rewrite output, for example a line feed into CR LF.
    EXPECT_EQ(line.c_oflag & OPOST, 0u);
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO), 0u);

    SerialApi& api = test::SystemSerial();
    // Opens the port again to read the rate through the API: the DCB carries the plain number,
    // such as 19200, where termios gave the code B19200.
    const HANDLE port =
        api.CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0)
            .handle;
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    DCB dcb{};
    EXPECT_TRUE(api.GetCommState(port, &dcb).Succeeded());
    EXPECT_EQ(dcb.BaudRate, c.rate);
    EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
    EXPECT_EQ(dcb.ByteSize, 8);  // a pty always reports CS8
    static_cast<void>(api.CloseHandle(port));
  }
}

TEST_F(PtyTickTest, HeldPortGetsNothingUntilReleased) {
  // A separate open of the slave, because a flock conflicts between open files and not between
  // processes; the test can thus play the other program itself.
  const int holder = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(Tick(), "");
  EXPECT_EQ(last.result, TickResult::PortBusy);
  EXPECT_EQ(Describe(last), pty.SlavePath() + " is in use by another program");
  // A refused tick must not disturb the holder's lock, so the next one is refused as well.
  EXPECT_EQ(Tick(), "");

  ::close(holder);
  EXPECT_EQ(Tick().size(), 116u);
}

// Another program holding the port by its flock: named with its PID.
TEST_F(PtyTickTest, BusyPortNamesTheProgramHoldingIt) {
  const std::string path = pty.SlavePath();
  // The callback leaves its descriptor open, so the lock lasts as long as the process that took
  // it.
  test::WaitingChild holder([&path] {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  });
  EXPECT_EQ(Tick(), "");
  EXPECT_EQ(last.result, TickResult::PortBusy);
  EXPECT_NE(Describe(last).find("(PID " + std::to_string(holder.Pid()) + ")"), std::string::npos)
      << Describe(last);
}

// Lock files of the Filesystem Hierarchy Standard, as terminal programs and loggers leave them.
class PtyLockTest : public PtyTickTest {
 protected:
  std::string LockPath() const {
    return ports::LockFilePath(pty.SlavePath(), ports::DefaultLockFolder());
  }
  // The PID is padded to ten columns and ended by a newline: 1234 is written as six spaces and
  // four digits. The stream is a temporary, so the file is complete when the function returns.
  void WriteLock(pid_t pid) const { std::ofstream(LockPath()) << std::setw(10) << pid << "\n"; }
  void TearDown() override {
    std::error_code ignored;
    fs::remove(LockPath(), ignored);
  }
};

TEST_F(PtyLockTest, LiveLockKeepsTheTickOffAndNamesItsHolder) {
  // The callback takes no lock of its own; the child only supplies a PID that is running, so the
  // lock file alone must keep the tick off.
  test::WaitingChild other([] { return true; });
  WriteLock(other.Pid());
  EXPECT_EQ(Tick(), "");
  EXPECT_EQ(last.result, TickResult::PortBusy);
  EXPECT_NE(Describe(last).find("PID " + std::to_string(other.Pid())), std::string::npos)
      << Describe(last);
  EXPECT_TRUE(fs::exists(LockPath())) << "another program's lock stays";
}

// The lock is named after the device a link leads to, so a tick through a link keeps off a port
// that another program holds by its own name.
TEST_F(PtyLockTest, ATickThroughALinkHonoursThePortsLock) {
  test::WaitingChild other([] { return true; });
  WriteLock(other.Pid());
  test::TempDir dir;
  const std::string link = dir.File("port");
  fs::create_symlink(pty.SlavePath(), link);
  ::setenv("BRANNOC_COM1", link.c_str(), 1);
  EXPECT_EQ(Tick(), "");
  EXPECT_EQ(last.result, TickResult::PortBusy);
  EXPECT_NE(Describe(last).find("PID " + std::to_string(other.Pid())), std::string::npos)
      << Describe(last);
}

TEST_F(PtyLockTest, StaleLockIsTakenOver) {
  const pid_t gone = test::ReapedPid();  // its PID runs no more
  WriteLock(gone);
  EXPECT_EQ(Tick().size(), 116u);
  EXPECT_EQ(last.result, TickResult::Sent);
  // The stale file has gone, and so has any lock the tick put in its place.
  EXPECT_FALSE(fs::exists(LockPath()));
}

// Goes through three ways a tick can end, sent, refused and stalled, and looks for a leftover lock
// after each.
TEST_F(PtyLockTest, NoLockOfOursRemainsAfterAnyTick) {
  EXPECT_EQ(Tick().size(), 116u);  // sent
  EXPECT_FALSE(fs::exists(LockPath()));
  settings.frame = "9N1";  // refused
  EXPECT_EQ(Tick(), "");
  EXPECT_FALSE(fs::exists(LockPath()));
  // Back to the defaults, or the refused frame would end the next tick before it reached the full
  // line.
  settings = test::TickSettings{};
  settings.baud = "115200";  // timed out
  ASSERT_GT(pty.FillLine(), 0u);
  // Called directly and not through Tick(), whose marker would have to pass through the line that
  // was just filled.
  EXPECT_EQ(RunTick(settings, sender, test::SystemSerial()).result, TickResult::FarEndStalled);
  EXPECT_FALSE(fs::exists(LockPath()));
}

// Puts a link to a private file where the lock belongs. Reading it as a lock, overwriting it or
// clearing it as stale would each harm something foreign, so the tick must give the port up as
// busy and leave both link and target alone.
TEST_F(PtyLockTest, SymlinkNamedLikeTheLockIsNeverFollowedOrRemoved) {
  test::TempDir dir;
  const std::string mine = dir.File("precious");
  std::ofstream(mine) << "keep me";
  fs::create_symlink(mine, LockPath());
  EXPECT_EQ(Tick(), "");
  EXPECT_EQ(last.result, TickResult::PortBusy);
  // is_symlink looks at the link itself, where exists would look at its target.
  EXPECT_TRUE(fs::is_symlink(LockPath()));
  std::ifstream in(mine);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

TEST_F(PtyTickTest, VanishedDeviceFailsSilentlyUntilItReturns) {
  test::TempDir dir;
  const std::string link = dir.File("port");
  fs::create_symlink(pty.SlavePath(), link);
  ::setenv("BRANNOC_COM1", link.c_str(), 1);
  // A first good tick shows that the link works and gets any one-time setup done before
  // descriptors are counted.
  EXPECT_EQ(Tick().size(), 116u);

  fs::remove(link);
  // Counted after the link is removed and before the failing tick, so the comparison covers just
  // that tick.
  const int before = test::OpenDescriptorCount();
  EXPECT_EQ(Tick(), "");
  EXPECT_EQ(test::OpenDescriptorCount(), before);
  EXPECT_EQ(last.result, TickResult::NoSuchDevice);
  EXPECT_EQ(Describe(last), "COM1 is " + link + " (from BRANNOC_COM1), which does not exist");

  // Nothing is reset in between: the name is resolved anew on the next tick, which finds the
  // device again.
  fs::create_symlink(pty.SlavePath(), link);
  EXPECT_EQ(Tick().size(), 116u);
}

TEST_F(PtyTickTest, NonTerminalIsRefusedAndClosed) {
  test::TempDir dir;
  const std::string file = dir.File("not-a-port");
  // Creates an empty file, so a single byte written to it would show in its size below.
  std::ofstream(file).flush();
  ::setenv("BRANNOC_COM1", file.c_str(), 1);

  SerialApi& api = test::SystemSerial();
  const HANDLE port =
      api.CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0).handle;
  // Opening a plain file succeeds; it is the query for line settings that tells it from a
  // terminal. The handle is valid all the same and has to be closed.
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  DCB dcb{};
  EXPECT_FALSE(api.GetCommState(port, &dcb).Succeeded());
  EXPECT_TRUE(api.CloseHandle(port).Succeeded());

  const int before = test::OpenDescriptorCount();
  EXPECT_EQ(RunTick(settings, sender, test::SystemSerial()).result, TickResult::NotASerialPort);
  EXPECT_EQ(test::OpenDescriptorCount(), before);
  EXPECT_EQ(fs::file_size(file), 0u) << "nothing may be written to it";
  EXPECT_TRUE(PortIsFree(file));
}

struct RefusedCase {
  const char* name;
  const char* baud;
  const char* frame;
};

class RefusedSettingsTickTest : public PtyTickTest,
                                public testing::WithParamInterface<RefusedCase> {};

// The refusal comes from the settings, so the port may already be open at that point. The
// descriptor count and the probe show that it was closed and unlocked again.
TEST_P(RefusedSettingsTickTest, SendsNothingAndFreesThePort) {
  settings.baud = GetParam().baud;
  settings.frame = GetParam().frame;
  const int before = test::OpenDescriptorCount();
  EXPECT_EQ(Tick(), "");
  EXPECT_EQ(last.result, TickResult::SettingsRefused);
  EXPECT_EQ(test::OpenDescriptorCount(), before);
  EXPECT_TRUE(PortIsFree(pty.SlavePath()));

  // The same port must take the default settings straight after a refusal.
  settings = test::TickSettings{};
  EXPECT_EQ(Tick().size(), 116u);
}

// In the first three cases only the frame is bad, in the others only the baud rate. -2147483648 is
// the lowest 32-bit int, whose positive counterpart does not fit the type.
INSTANTIATE_TEST_SUITE_P(Settings, RefusedSettingsTickTest,
                         testing::Values(RefusedCase{"FourDataBits", "19200", "4N1"},
                                         RefusedCase{"NineDataBits", "19200", "9N1"},
                                         RefusedCase{"ZeroDataBits", "19200", "0N1"},
                                         RefusedCase{"ZeroBaud", "0", "8N1"},
                                         RefusedCase{"NegativeBaud", "-300", "8N1"},
                                         RefusedCase{"MostNegativeBaud", "-2147483648", "7E1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PtyTickTest, PortIsExclusiveOnlyWhileOpen) {
  SerialApi& api = test::SystemSerial();
  const auto open = [&api] {
    return api.CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0)
        .handle;
  };
  // Asks through the test's own slave, since the flag belongs to the terminal. The starting value
  // -1 sets an ioctl that gave no answer apart from the real values 0 and 1.
  const auto exclusiveFlag = [this] {
    int exclusive = -1;
    EXPECT_EQ(::ioctl(pty.Slave(), TIOCGEXCL, &exclusive), 0);
    return exclusive;
  };

  const HANDLE first = open();
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(exclusiveFlag(), 1);
  EXPECT_EQ(open(), INVALID_HANDLE_VALUE) << "a second opener, even as root, is kept out";
  EXPECT_TRUE(api.CloseHandle(first).Succeeded());

  // The pty slave lives on after the close; it must not keep refusing other openers.
  EXPECT_EQ(exclusiveFlag(), 0);
  const HANDLE again = open();
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  static_cast<void>(api.CloseHandle(again));
}

TEST_F(PtyTickTest, WriteFileReportsItsCountAndAllowsZeroBytes) {
  SerialApi& api = test::SystemSerial();
  const HANDLE port =
      api.CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0).handle;
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  // Starts at a value the call cannot mean, so the 0 checked below must have been stored by
  // WriteFile.
  DWORD written = 99;
  EXPECT_TRUE(api.WriteFile(port, "", 0, &written, nullptr).Succeeded());
  EXPECT_EQ(written, 0u);
  // The length is passed because the text holds a NUL; built from the literal alone, the string
  // would end after "ab".
  const std::string bytes("ab\0cd", 5);
  EXPECT_TRUE(api.WriteFile(port, bytes.data(), 5, &written, nullptr).Succeeded());
  EXPECT_EQ(written, 5u);
  static_cast<void>(api.CloseHandle(port));
  EXPECT_EQ(pty.TakeReceived(), bytes);
}

TEST(SerialBackendTest, RefusesUnknownNamesAndBadHandles) {
  SerialApi& api = test::SystemSerial();
  for (const char* name : {"COM1", "COM12", "COM", "LPT1"})  // COM1 is unmapped here
    EXPECT_EQ(
        api.CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0).handle,
        INVALID_HANDLE_VALUE)
        << name;
  EXPECT_EQ(api.CreateFileA(nullptr, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0).handle,
            INVALID_HANDLE_VALUE);

  // A closed descriptor, and an open one that no CreateFileA gave: neither is a port handle, and
  // CloseHandle must leave the open one alone.
  const int closed = ::dup(STDERR_FILENO);
  ::close(closed);
  const int notAPort = ::dup(STDERR_FILENO);
  for (const HANDLE bad : {INVALID_HANDLE_VALUE, HANDLE{closed}, HANDLE{notAPort}}) {
    DCB dcb{};
    COMMTIMEOUTS timeouts{};
    DWORD written = 0;
    EXPECT_FALSE(api.GetCommState(bad, &dcb).Succeeded());
    EXPECT_FALSE(api.SetCommState(bad, &dcb).Succeeded());
    EXPECT_FALSE(api.SetCommTimeouts(bad, &timeouts).Succeeded());
    EXPECT_FALSE(api.SetupComm(bad, 1024, 256).Succeeded());
    EXPECT_FALSE(api.WriteFile(bad, "x", 1, &written, nullptr).Succeeded());
    // Having nothing to send is no excuse: the handle is checked for an empty write too.
    EXPECT_FALSE(api.WriteFile(bad, "", 0, &written, nullptr).Succeeded());
    EXPECT_FALSE(api.CloseHandle(bad).Succeeded());
  }
  // F_GETFD fails on a descriptor that is not open, so it tells whether CloseHandle left this one
  // alone.
  EXPECT_NE(::fcntl(notAPort, F_GETFD), -1) << "still open";
  ::close(notAPort);
}

// Reads the master on a thread of its own until it has seen `expected` bytes, so that the pty's
// small buffer never holds a write up.
class Drain {
 public:
  Drain(int master, std::size_t expected)
      : thread_([this, master, expected] { Run(master, expected); }) {}
  // Lets a test that failed early leave without waiting the full minute: the flag is seen after at
  // most one poll of 100 ms.
  ~Drain() {
    stop_ = true;
    Finish();
  }
  // Waits for the expected bytes (a minute at most) and gives the count read.
  std::size_t Finish() {
    // Called by the test and again by the destructor; a thread can be joined once, hence the
    // check.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void Run(int master, std::size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    char chunk[4096];
    // Ends on the expected count, the stop flag or the deadline. One read may take in more than
    // was still missing, so surplus bytes can show in the count.
    while (received_ < expected && !stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{master, POLLIN, 0};
      // A timeout or an interrupted poll just goes round again, which checks the flag and the
      // deadline.
      if (::poll(&ready, 1, 100) <= 0) continue;
      const ssize_t n = ::read(master, chunk, sizeof chunk);
      if (n > 0) received_ += static_cast<std::size_t>(n);
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> received_{0};
  // Must stay the last member: the thread starts in the constructor and uses the two atomics,
  // which have to be initialised by then.
  std::thread thread_;
};

// A far end that stopped reading: the kernel's buffers for the line are full.
TEST_F(PtyTickTest, StalledFarEndEndsTheTickWithinItsBoundAndFreesThePort) {
  settings.baud = "115200";  // 116 bytes are 10 ms on the wire: the bound is 1.03 s
  ASSERT_GT(pty.FillLine(), 0u);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(RunTick(settings, sender, test::SystemSerial()).result, TickResult::FarEndStalled);
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower limit shows that the tick really waited for the far end and did not give up at the
  // first full buffer.
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::seconds(20)) << "bounded, not hanging";
  EXPECT_TRUE(PortIsFree(pty.SlavePath()));

  // Once the far end reads again, the next tick sends the whole message.
  pty.TakeAvailable();
  const TickOutcome next = RunTick(settings, sender, test::SystemSerial());
  EXPECT_EQ(next.result, TickResult::Sent);
  EXPECT_EQ(next.bytesWritten, 116u);
}

TEST_F(PtyTickTest, StalledOutcomeSaysHowMuchWentOut) {
  settings.baud = "115200";
  settings.format = Special;
  test::TempDir dir;
  settings.file = dir.File("big.bin");
  std::ofstream(settings.file, std::ios::binary) << std::string(1023, 'b');
  ASSERT_GT(pty.FillLine(), 0u);
  const TickOutcome outcome = RunTick(settings, sender, test::SystemSerial());
  EXPECT_EQ(outcome.result, TickResult::FarEndStalled);
  EXPECT_EQ(outcome.bytesTotal, 1023u);
  // Some bytes may still have found room, so the count is not fixed; it must only fall short of
  // the whole.
  EXPECT_LT(outcome.bytesWritten, 1023u);
  // rfind with position 0 can match at the very start alone, which makes this a test for a prefix.
  EXPECT_EQ(Describe(outcome).rfind("the far end took ", 0), 0u) << Describe(outcome);
}

TEST_F(PtyTickTest, FarEndClosedMidWriteEndsTheTickAsVanished) {
  // At ten bits each, 116 bytes need 1160 / 300 = 3.9 s on the wire, so the write's limit lies
  // well beyond the 300 ms pause below.
  settings.baud = "300";  // a long bound, so only the hang-up can end the write
  ASSERT_GT(pty.FillLine(), 0u);
  TickOutcome outcome;
  std::thread tick([&] { outcome = RunTick(settings, sender, test::SystemSerial()); });
  // Wait until the tick holds the port (its exclusive flag is up), then give it ample time to
  // reach the write before the far end goes away.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The flag is read through the test's own slave. The deadline keeps a tick that never opens the
  // port from hanging the test.
  for (int exclusive = 0; exclusive == 0 && std::chrono::steady_clock::now() < deadline;)
    ::ioctl(pty.Slave(), TIOCGEXCL, &exclusive);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pty.CloseMaster();
  // The other thread writes `outcome`, so it may be read only after the join.
  tick.join();
  EXPECT_EQ(outcome.result, TickResult::DeviceVanished) << Describe(outcome);
  EXPECT_EQ(Describe(outcome).find(pty.SlavePath() + " vanished during the write"), 0u);
}

TEST_F(PtyTickTest, ManyTicksLeaveNoDescriptorOpen) {
  constexpr std::size_t kTicks = 10000;
  EXPECT_EQ(Tick().size(), 116u);  // a first tick may set up what lives for good

  const int before = test::OpenDescriptorCount();
  {
    // 10,000 ticks of 116 bytes are 1,160,000 bytes, far more than a pty buffers, so a reader has
    // to run alongside. The block ends the thread before descriptors are counted again.
    Drain drain(pty.Master(), kTicks * 116);
    for (std::size_t i = 0; i < kTicks; ++i) RunTick(settings, sender, test::SystemSerial());
    EXPECT_EQ(drain.Finish(), kTicks * 116);
  }
  EXPECT_EQ(test::OpenDescriptorCount(), before);
  EXPECT_EQ(pty.TakeReceived(), "") << "no more than the ticks' bytes";
}

}  // namespace
}  // namespace brannoc
