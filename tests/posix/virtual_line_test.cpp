/*
 * Checks pseudo-terminals that are offered under a link in a folder, each with an owner record
 * beside the link. Every test works on real terminals and files in a fresh directory: it creates
 * lines, tampers with the links, records or folder they rely on, and looks at what is left once
 * they are destroyed. The record is what tells a live line from a leftover, both for a new line
 * that wants the name and for an opener that checks it. Scopes matter throughout, since a line's
 * destructor is what clears its name.
 */
#include "platform/serial/virtual_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "platform/serial/line_owner.h"
#include "tests/support/child_process.h"
#include "tests/support/unique_dir.h"

namespace brannoc::serial {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A pseudo-terminal pair of the test's own, another terminal than the line's.
struct PtyOfItsOwn {
  // Reports with ADD_FAILURE because the fatal assertions contain a return statement that a
  // constructor cannot hold. The slave can be opened only after grantpt and unlockpt, so its name
  // is asked for last.
  PtyOfItsOwn() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, name, sizeof name) != 0)
      ADD_FAILURE() << "no pseudo-terminal, errno " << errno;
    else
      slavePath = name;
  }
  ~PtyOfItsOwn() { ::close(master); }
  PtyOfItsOwn(const PtyOfItsOwn&) = delete;
  PtyOfItsOwn& operator=(const PtyOfItsOwn&) = delete;
  int master = -1;
  std::string slavePath;
};

class VirtualLineTest : public testing::Test {
 protected:
  // The overload with an error code does not throw on a failed removal, which a destructor must
  // not do.
  ~VirtualLineTest() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  static std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Looks at the name itself and not at what it leads to. A link to /dev/pts/999999 leads nowhere
  // and would count as absent with a plain exists().
  static bool NameExists(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

  const fs::path root = test::MakeUniqueDir("brannoc-lines");
  // Not created here: some tests leave that to VirtualLine, others prepare it with contents of
  // their own.
  const fs::path folder = root / "brannoc";
};

TEST_F(VirtualLineTest, NamesTheSlaveInAPrivateFolderUntilDestroyed) {
  fs::path link;
  {
    const VirtualLine line(folder);
    link = line.LinkPath();
    EXPECT_EQ(link, folder / "line1");
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), line.SlavePath());
    EXPECT_EQ(line.SlavePath().rfind("/dev/pts/", 0), 0u) << line.SlavePath();
    // The mask drops any bits beyond the permissions; what is left must be exactly 0700.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_GE(line.MasterFd(), 0);
    EXPECT_NE(::fcntl(line.MasterFd(), F_GETFL) & O_NONBLOCK, 0);
  }
  EXPECT_FALSE(NameExists(link));
  EXPECT_TRUE(fs::is_directory(folder));  // kept for other lines
}

// A sender that opens, writes and closes on every tick, and sets nothing up: the bytes arrive
// exactly (no line end turned into CR LF), and the line does not hang up between the opens.
TEST_F(VirtualLineTest, BytesWrittenToTheNameArriveUnchangedOverManyOpens) {
  const VirtualLine line(folder);
  // The s suffix keeps what follows the NUL, so the string has 12 bytes and three ticks make 36.
  // It mixes line ends, control characters and a NUL, which a terminal that is not raw could
  // change or act on.
  const std::string tick = "\n +0621\r\x01\x03\0x"s;
  for (int i = 0; i < 3; ++i) {
    const int fd = ::open(line.LinkPath().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "errno " << errno;
    ASSERT_EQ(::write(fd, tick.data(), tick.size()), static_cast<ssize_t>(tick.size()));
    ::close(fd);
  }
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (received.size() < 3 * tick.size() && std::chrono::steady_clock::now() < deadline) {
    // Linux reports a hang-up on the master when no slave is open any more, which is the state
    // after each of the closes above unless something else holds the slave.
    pollfd ready{line.MasterFd(), POLLIN, 0};
    ASSERT_GE(::poll(&ready, 1, 100), 0);
    EXPECT_EQ(ready.revents & (POLLHUP | POLLERR), 0) << "the line hung up";
    char chunk[256];
    const ssize_t n = ::read(line.MasterFd(), chunk, sizeof chunk);
    // The master does not block, so a read with nothing there gives -1 and the loop polls again
    // until its deadline.
    if (n > 0) received.append(chunk, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(received, tick + tick + tick);
}

// Takes line1 to line3 with a file, a link and a folder, so line4 is the first free name. None of
// the three may be replaced or removed, and the link's target must not be written through.
TEST_F(VirtualLineTest, TakesTheFirstFreeNameAndLeavesForeignOnesAlone) {
  ASSERT_TRUE(fs::create_directory(folder));
  fs::permissions(folder, fs::perms::owner_all);
  WriteFile(folder / "line1", "foreign file");
  WriteFile(root / "target", "must stay");
  fs::create_symlink(root / "target", folder / "line2");
  fs::create_directory(folder / "line3");

  {
    const VirtualLine first(folder);
    EXPECT_EQ(first.LinkPath(), folder / "line4");
    {
      const VirtualLine second(folder);
      EXPECT_EQ(second.LinkPath(), folder / "line5");
    }
    // The inner scope has ended, so its name is free while line4 is still held.
    EXPECT_FALSE(NameExists(folder / "line5"));
    const VirtualLine third(folder);  // the freed name is taken again
    EXPECT_EQ(third.LinkPath(), folder / "line5");
  }

  EXPECT_FALSE(NameExists(folder / "line4"));
  EXPECT_EQ(Contents(folder / "line1"), "foreign file");
  EXPECT_EQ(fs::read_symlink(folder / "line2"), root / "target");
  EXPECT_EQ(Contents(root / "target"), "must stay");
  EXPECT_TRUE(fs::is_directory(folder / "line3"));
}

// Swaps the link while the line is alive, first for a file and then for another link. The
// destructor has to notice that the name is no longer its own; checking merely for a link would
// miss the second case.
TEST_F(VirtualLineTest, LeavesWhatSomeoneElsePutInPlaceOfItsLink) {
  fs::path link;
  {
    const VirtualLine line(folder);
    link = line.LinkPath();
    fs::remove(link);
    WriteFile(link, "someone else's");
  }
  EXPECT_EQ(Contents(link), "someone else's");
  // Clears the name so that the second half starts without the foreign file.
  fs::remove(link);

  fs::path elsewhere;
  {
    const VirtualLine line(folder);
    link = line.LinkPath();
    fs::remove(link);
    elsewhere = root / "elsewhere";
    fs::create_symlink(elsewhere, link);
  }
  EXPECT_EQ(fs::read_symlink(link), elsewhere);
}

// The record of a process that has ended, for the terminal `pty`.
std::string EndedOwnerRecord(dev_t pty) {
  return serial::OwnerRecordText({.pid = test::ReapedPid(), .startTime = 1, .pty = pty});
}

// A monitor that was killed leaves its name and record: the next line clears them and takes the
// name. A live line's name, and a name without a record, stay.
TEST_F(VirtualLineTest, ClearsTheNameOfALineWhoseMonitorHasEnded) {
  ASSERT_TRUE(fs::create_directory(folder));
  fs::permissions(folder, fs::perms::owner_all);
  fs::create_symlink("/dev/pts/999999", folder / "line1");
  WriteFile(folder / "line1.owner", EndedOwnerRecord(0));
  // A record of this very process, which is alive, so line2 must count as in use although its link
  // leads nowhere.
  const auto self = serial::ThisProcessOwning(0);
  ASSERT_TRUE(self);
  fs::create_symlink("/dev/pts/999998", folder / "line2");
  WriteFile(folder / "line2.owner", serial::OwnerRecordText(*self));
  fs::create_symlink("/dev/pts/999997", folder / "line3");  // no record: not known to be ours

  {
    const VirtualLine line(folder);
    // line1 is cleared and taken. The next line then passes over line1, now live, line2 with its
    // living owner and line3 without a record, and gets line4.
    EXPECT_EQ(line.LinkPath(), folder / "line1");
    EXPECT_EQ(fs::read_symlink(folder / "line1"), line.SlavePath());
    struct stat slave {};
    ASSERT_EQ(::stat(line.SlavePath().c_str(), &slave), 0);
    // The old record carried terminal number 0; the new one must hold this process and the device
    // number of the line's real slave.
    EXPECT_EQ(serial::ParseOwnerRecord(Contents(folder / "line1.owner")),
              serial::ThisProcessOwning(slave.st_rdev));
    const VirtualLine next(folder);
    EXPECT_EQ(next.LinkPath(), folder / "line4");
  }
  EXPECT_FALSE(NameExists(folder / "line1"));
  EXPECT_FALSE(NameExists(folder / "line1.owner"));
  EXPECT_EQ(fs::read_symlink(folder / "line2"), "/dev/pts/999998");
  EXPECT_EQ(fs::read_symlink(folder / "line3"), "/dev/pts/999997");
}

struct OpenerCase {
  const char* name;
  // Changes what the live line left: its record, its link.
  std::function<void(const VirtualLine&, const PtyOfItsOwn&)> change;
  bool refused;
};

// An opener of a line's name finds the terminal the record's live process holds, or is refused:
// after the monitor has gone, its pseudo-terminal number may be anyone's.
TEST_F(VirtualLineTest, AnOpenerOfAnEndedLinesNameIsRefused) {
  const OpenerCase cases[] = {
      {"the live line", [](const VirtualLine&, const PtyOfItsOwn&) {}, false},
      {"its monitor has ended",
       [](const VirtualLine& line, const PtyOfItsOwn&) {
         // Uses the slave's real device number, so the ended process is the one thing wrong with
         // the record.
         struct stat slave {};
         ::stat(line.SlavePath().c_str(), &slave);
         WriteFile(line.LinkPath().string() + ".owner", EndedOwnerRecord(slave.st_rdev));
       },
       true},
      {"the name leads to another terminal",
       [](const VirtualLine& line, const PtyOfItsOwn& other) {
         // The record is left as it was, naming a live process; the refusal must come from the
         // terminal opened not being the one recorded.
         fs::remove(line.LinkPath());
         fs::create_symlink(other.slavePath, line.LinkPath());
       },
       true},
      {"a record that does not read",
       [](const VirtualLine& line, const PtyOfItsOwn&) {
         WriteFile(line.LinkPath().string() + ".owner", "12 x\n");
       },
       true},
      {"a link without a record is no line of ours",
       [](const VirtualLine& line, const PtyOfItsOwn&) {
         fs::remove(line.LinkPath().string() + ".owner");
       },
       false},
  };
  for (const OpenerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PtyOfItsOwn other;
    const VirtualLine line(folder);
    c.change(line, other);
    // Taken from the line and not assumed to be line1, since a tampered link or record from an
    // earlier round may still occupy that name.
    const std::string path = line.LinkPath().string();
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Asked after the open, with the descriptor in hand, so the answer concerns the terminal
    // actually opened even if the link changes meanwhile.
    const auto refusal = serial::StaleLineRefusal(path, fd);
    ::close(fd);
    if (c.refused)
      EXPECT_EQ(refusal, "the virtual line " + path +
                             " has ended (its monitor is gone), and its terminal may now be "
                             "someone else's: start the monitor again and use the name it prints");
    else
      EXPECT_EQ(refusal, std::nullopt);
  }
  // The path of a device is no link with a record beside it, so there is nothing that could be
  // stale.
  const PtyOfItsOwn plain;
  const int fd = ::open(plain.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_EQ(serial::StaleLineRefusal(plain.slavePath, fd), std::nullopt) << "a device itself";
  ::close(fd);
}

struct FolderCase {
  const char* name;
  // Makes the folder to hand to VirtualLine under `root`, and returns it.
  std::function<fs::path(const fs::path& root)> make;
};

class UnsafeFolderTest : public VirtualLineTest, public testing::WithParamInterface<FolderCase> {};

TEST_P(UnsafeFolderTest, IsRefusedAndGetsNoLink) {
  const fs::path unsafe = GetParam().make(root);
  // The variable needs its name: VirtualLine(unsafe) on its own would declare a variable called
  // unsafe and not use the path at all.
  EXPECT_THROW(VirtualLine line(unsafe), std::system_error);
  // Nothing was made anywhere under the test's folder, through a link or not.
  for (const auto& entry : fs::recursive_directory_iterator(root))
    EXPECT_EQ(entry.path().filename().string().rfind("line", 0), std::string::npos) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(
    Folders, UnsafeFolderTest,
    testing::Values(FolderCase{"LinkToAFolder",
                               [](const fs::path& root) {
                                 fs::create_directory(root / "real");
                                 // The real folder is private and the test's own, so being reached
                                 // through a link is the only thing wrong. It also lies under
                                 // `root`, where the search for created names would find a line
                                 // made through the link.
                                 fs::permissions(root / "real", fs::perms::owner_all);
                                 fs::create_directory_symlink(root / "real", root / "brannoc");
                                 return root / "brannoc";
                               }},
                    FolderCase{"WritableByOthers",
                               [](const fs::path& root) {
                                 fs::create_directory(root / "brannoc");
                                 fs::permissions(root / "brannoc", fs::perms::all);
                                 return root / "brannoc";
                               }},
                    FolderCase{"PlainFile",
                               [](const fs::path& root) {
                                 std::ofstream(root / "brannoc") << "not a folder";
                                 return root / "brannoc";
                               }},
                    FolderCase{"ParentMissing",
                               [](const fs::path& root) { return root / "missing" / "brannoc"; }},
                    FolderCase{"OwnedBySomeoneElse",
                               [](const fs::path& root) {
                                 fs::create_directory(root / "brannoc");
                                 // Private at first, so that when root gives the folder away its
                                 // owner is the only fault. Without root the mode becomes 0720
                                 // instead, which lets the group write.
                                 fs::permissions(root / "brannoc", fs::perms::owner_all);
                                 // Only root can give a folder away; others test the remaining
                                 // cases.
                                 if (::geteuid() == 0)
                                   EXPECT_EQ(::chown((root / "brannoc").c_str(), 65534, 65534), 0);
                                 else
                                   ::chmod((root / "brannoc").c_str(), 0720);
                                 return root / "brannoc";
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

// A run names its lines itself: the name asked for, a leftover of a killed run taken over, and a
// name that is anyone else's refused and left as it was.
TEST_F(VirtualLineTest, TakesTheNameAskedForOrRefusesIt) {
  ASSERT_TRUE(fs::create_directory(folder));
  fs::permissions(folder, fs::perms::owner_all);
  fs::create_symlink("/dev/pts/999999", folder / "psu");
  WriteFile(folder / "psu.owner", EndedOwnerRecord(0));
  WriteFile(folder / "meter", "someone's file");
  {
    // The name asked for is taken even though a link and a record are there, because the record's
    // process has ended.
    const VirtualLine psu(folder, "psu");
    EXPECT_EQ(psu.LinkPath(), folder / "psu");
    EXPECT_EQ(fs::read_symlink(folder / "psu"), psu.SlavePath());
    // The record now names this process, which is running, so the same name cannot be had twice
    // even within one process.
    EXPECT_THROW(VirtualLine(folder, "psu"), std::system_error) << "a live line's name";
    EXPECT_THROW(VirtualLine(folder, "meter"), std::system_error) << "a file of someone else's";
    // Joined to the folder, this name would lead out of it.
    EXPECT_THROW(VirtualLine(folder, "../psu"), std::system_error) << "not a plain name";
  }
  // The line clears the name it took over, while the file called meter was neither used nor
  // removed.
  EXPECT_FALSE(NameExists(folder / "psu"));
  EXPECT_EQ(Contents(folder / "meter"), "someone's file");
}

// Unplugged, the line is as a pulled adapter: the far end's reader sees the terminal hang up and
// the name is gone; plugged in again, a new terminal is under the same name.
TEST_F(VirtualLineTest, UnpluggedTheFarEndHangsUpAndANewTerminalComesUnderTheSameName) {
  VirtualLine line(folder, "psu");
  // A copy, since plugging in again gives the line another terminal.
  const std::string before = line.SlavePath();
  // Held open across the unplugging, as a program using the adapter would; this descriptor is what
  // has to see the hang-up.
  const int far = ::open(line.LinkPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(far, 0);
  line.Unplug();
  EXPECT_FALSE(line.PluggedIn());
  EXPECT_FALSE(NameExists(folder / "psu"));
  EXPECT_FALSE(NameExists(folder / "psu.owner"));
  pollfd hung{far, POLLIN, 0};
  ASSERT_EQ(::poll(&hung, 1, 10'000), 1);
  // poll reports POLLHUP without being asked for it, so requesting POLLIN is enough.
  EXPECT_NE(hung.revents & POLLHUP, 0);
  char byte = 0;
  EXPECT_LE(::read(far, &byte, 1), 0) << "a hung-up terminal reads nothing";
  ::close(far);

  line.Plug();
  ASSERT_TRUE(line.PluggedIn());
  EXPECT_EQ(fs::read_symlink(folder / "psu"), line.SlavePath());
  // Opened anew because the earlier descriptor belonged to the terminal that hung up and does not
  // follow the name.
  const int again = ::open(line.LinkPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(again, 0);
  // One byte without a line end: a terminal in canonical mode would hold it back until the line
  // was complete, so its arrival also shows that the new terminal passes bytes on at once.
  ASSERT_EQ(::write(line.MasterFd(), "x", 1), 1);
  pollfd ready{again, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
  ASSERT_EQ(::read(again, &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  ::close(again);
  // The two paths are not compared, as the kernel may hand out the freed terminal number again.
  EXPECT_NE(before, "");
}

TEST(DefaultLineFolder, IsUnderTheRuntimeFolderOrInTmpPerUser) {
  const auto with = [](const char* runtime) {
    // Answers for XDG_RUNTIME_DIR alone and gives null for any other name, so a dependence on
    // another variable would not be met from the real environment.
    return DefaultLineFolder([runtime](const char* name) {
      return std::string(name) == "XDG_RUNTIME_DIR" ? runtime : nullptr;
    });
  };
  EXPECT_EQ(with("/run/user/1000"), fs::path("/run/user/1000/brannoc"));
  // /tmp is shared between users, so the effective user ID goes into the name to keep their
  // folders apart: user 1000 gets /tmp/brannoc-1000.
  const fs::path perUser = "/tmp/brannoc-" + std::to_string(::geteuid());
  EXPECT_EQ(with(nullptr), perUser);
  EXPECT_EQ(with(""), perUser);
}

}  // namespace
}  // namespace brannoc::serial
