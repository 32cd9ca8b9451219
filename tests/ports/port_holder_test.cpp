/*
 * Checks how the processes that hold a serial device are found, and how a refused, busy or locked
 * port is put into words. The fixture opens a pseudo-terminal and a child process opens its slave,
 * so the search runs against real processes without any hardware. The tests on the fixture compare
 * the PIDs, names, owners and error codes found with what the system itself reports. The
 * parameterized suites after them need no device: they pass hand-made records to the message
 * functions and compare whole sentences, so a change of wording must be made here too.
 */
#include "platform/ports/port_holder.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/unique_dir.h"

namespace brannoc::ports {

// GoogleTest finds this by argument-dependent lookup, which does not look into an unnamed
// namespace, so it has to stand before the one below. A failed comparison then prints names and
// PIDs.
void PrintTo(const PortHolder& holder, std::ostream* out) {
  *out << holder.name << " (PID " << holder.pid << ")";
}

namespace {

namespace fs = std::filesystem;

// Linux keeps at most 15 characters of a name set with PR_SET_NAME. This one has 14; a longer one
// would be cut and no longer match the expected holders.
constexpr const char* kHolderName = "brannoc-holder";

// A pseudo-terminal whose slave stands in for a serial device. Only the master is open here, so
// no process holds the slave until a test opens it.
class PtyHolderTest : public testing::Test {
 protected:
  void SetUp() override {
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0) << "posix_openpt failed, errno " << errno;
    // The slave can be opened only after grantpt and unlockpt, so both come before its name is
    // handed to a test.
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    char name[128];
    ASSERT_EQ(::ptsname_r(master_, name, sizeof name), 0);
    slave_ = name;
  }
  void TearDown() override {
    // TearDown also runs when SetUp fails, and master_ is then still -1.
    if (master_ >= 0) ::close(master_);
    std::error_code ignored;
    fs::remove_all(links_, ignored);
  }

  // A child process named kHolderName that has the slave open.
  test::WaitingChild HoldingChild() {
    // The pointer stays valid in the child because slave_ does not change after SetUp.
    const char* slave = slave_.c_str();
    return test::WaitingChild([slave] {
      // The descriptor is neither kept nor closed: being open until the child ends is what makes
      // the child a holder.
      if (::open(slave, O_RDWR | O_NOCTTY) < 0) return false;
      return ::prctl(PR_SET_NAME, kHolderName) == 0;
    });
  }

  // A link leading to the slave, as /dev/serial/by-id links lead to their device.
  std::string LinkToSlave() {
    // The name is fixed, so a second call in one test would throw because the link exists.
    const fs::path link = links_ / "usb-Maker_Adapter-if00-port0";
    fs::create_symlink(slave_, link);
    return link.string();
  }

  int master_ = -1;
  std::string slave_;
  const fs::path links_ = test::MakeUniqueDir("brannoc-by-id");
};

TEST_F(PtyHolderTest, FindsTheChildHoldingTheDeviceByAnyName) {
  const std::vector<PortHolder> none;
  EXPECT_EQ(FindPortHolders(slave_).holders, none);
  const std::string link = LinkToSlave();
  {
    // The inner scope ends the child before the last search, which must find nobody again.
    test::WaitingChild child = HoldingChild();
    const std::vector<PortHolder> expected{{child.Pid(), kHolderName}};
    for (const std::string& name : {slave_, link}) {
      const HolderSearch search = FindPortHolders(name);
      EXPECT_EQ(search.error, 0) << name;
      EXPECT_EQ(search.holders, expected) << name;
    }
  }
  EXPECT_EQ(FindPortHolders(slave_).holders, none) << "the child has ended";
}

TEST_F(PtyHolderTest, CountsThisProcessOnlyWhenAsked) {
  const int slave = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  test::WaitingChild child = HoldingChild();

  const std::vector<PortHolder> others{{child.Pid(), kHolderName}};
  EXPECT_EQ(FindPortHolders(slave_, OwnProcess::Exclude).holders, others);

  // Holders are expected in ascending PID order. The child usually has the higher PID, but not
  // once PIDs have wrapped around, hence the swap.
  std::vector<PortHolder> all{{::getpid(), ProcessName(::getpid())}, {child.Pid(), kHolderName}};
  if (all[1].pid < all[0].pid) std::swap(all[0], all[1]);
  // Without this, an empty name on both sides would let the comparison below pass.
  EXPECT_FALSE(ProcessName(::getpid()).empty());
  EXPECT_EQ(FindPortHolders(slave_, OwnProcess::Include).holders, all);
  ::close(slave);
}

TEST_F(PtyHolderTest, ANameThatIsNoDeviceIsAnError) {
  const fs::path file = links_ / "plain-file";
  std::ofstream(file) << "not a device\n";
  struct Case {
    std::string path;
    int error;
  };
  // A missing path keeps the error of the lookup, while a regular file and a folder exist but are
  // no devices, which gives ENODEV.
  for (const Case& c : {Case{(links_ / "missing").string(), ENOENT}, Case{file.string(), ENODEV},
                        Case{links_.string(), ENODEV}}) {
    const HolderSearch search = FindPortHolders(c.path);
    EXPECT_EQ(search.error, c.error) << c.path;
    EXPECT_TRUE(search.holders.empty()) << c.path;
  }
}

TEST_F(PtyHolderTest, ReadsWhoOwnsTheDevice) {
  struct stat info {};
  ASSERT_EQ(::stat(slave_.c_str(), &info), 0);
  // Read through the link: the values must be those of the slave, not of the link itself.
  const std::optional<DeviceAccess> access = ReadDeviceAccess(LinkToSlave());
  ASSERT_TRUE(access.has_value());
  EXPECT_EQ(access->owner, info.st_uid);
  EXPECT_EQ(access->group, info.st_gid);
  // The mask drops the file type bits of st_mode and keeps the permission bits, such as 0620.
  EXPECT_EQ(access->mode, info.st_mode & 07777);
  // An ID without an entry in the group database gives null here, and the name is then expected to
  // be empty. The same goes for the owner below.
  const group* group = ::getgrgid(info.st_gid);
  EXPECT_EQ(access->groupName, group ? group->gr_name : "");
  const passwd* user = ::getpwuid(info.st_uid);
  EXPECT_EQ(access->ownerName, user ? user->pw_name : "");

  EXPECT_FALSE(ReadDeviceAccess((links_ / "missing").string()).has_value());
}

TEST_F(PtyHolderTest, NamesTheLiveHolderOfALock) {
  test::WaitingChild child = HoldingChild();
  // The child holds the pseudo-terminal, not the device named here, so its name in the message can
  // come only from the PID in the attempt.
  LockAttempt attempt{LockAttempt::Result::HeldBy, child.Pid(), "/run/lock/LCK..ttyUSB0", 0};
  EXPECT_EQ(LockMessage("/dev/ttyUSB0", attempt), "/dev/ttyUSB0 is locked by brannoc-holder (PID " +
                                                      std::to_string(child.Pid()) +
                                                      "): /run/lock/LCK..ttyUSB0");
  // A process that has ended has no name left to look up, so the message falls back to the bare
  // PID.
  attempt.holder = test::ReapedPid();
  EXPECT_EQ(LockMessage("/dev/ttyUSB0", attempt), "/dev/ttyUSB0 is locked by PID " +
                                                      std::to_string(attempt.holder) +
                                                      ": /run/lock/LCK..ttyUSB0");
}

// ---- The sentences ----

struct PermissionCase {
  // In the cases below: owner ID and name, group ID and name, then mode.
  DeviceAccess access;
  const char* message;
};

class NoPermissionMessageTest : public testing::TestWithParam<PermissionCase> {};

TEST_P(NoPermissionMessageTest, SaysWhatToDo) {
  EXPECT_EQ(NoPermissionMessage("/dev/ttyUSB0", GetParam().access), GetParam().message);
}

// Joining the group is advised only where it would help: 0660 lets the group read and write, 0600
// gives it nothing. With 0666 everyone already has access, so neither owner nor group is blamed.
// An ID without a name appears as its number, as 987 and 1234 do.
INSTANTIATE_TEST_SUITE_P(
    Owners, NoPermissionMessageTest,
    testing::Values(
        PermissionCase{{0, "root", 20, "dialout", 0660},
                       "no permission on /dev/ttyUSB0: its group is dialout; add yourself to it "
                       "and log in again"},
        PermissionCase{{0, "root", 987, "", 0660},
                       "no permission on /dev/ttyUSB0: its group is 987; add yourself to it and "
                       "log in again"},
        // Joining root's group is no advice to give.
        PermissionCase{{0, "root", 0, "root", 0660},
                       "no permission on /dev/ttyUSB0: only its owner root may open it"},
        // A terminal's group may only write (mesg): joining it would not help.
        PermissionCase{{1000, "ada", 5, "tty", 0620},
                       "no permission on /dev/ttyUSB0: only its owner ada may open it"},
        PermissionCase{{1234, "", 20, "dialout", 0600},
                       "no permission on /dev/ttyUSB0: only its owner 1234 may open it"},
        PermissionCase{{0, "root", 0, "root", 0666}, "no permission on /dev/ttyUSB0"}));

struct BusyCase {
  HolderSearch search;
  const char* message;
};

class BusyMessageTest : public testing::TestWithParam<BusyCase> {};

TEST_P(BusyMessageTest, NamesTheHolders) {
  EXPECT_EQ(BusyMessage("/dev/ttyUSB0", GetParam().search), GetParam().message);
}

// The number after the holders counts processes that could not be checked. It is mentioned only
// when no holder was found: 3 is left out beside screen, 12 is reported, and 0 adds nothing.
INSTANTIATE_TEST_SUITE_P(
    Holders, BusyMessageTest,
    testing::Values(BusyCase{{{{1234, "minicom"}}, 0, 0},
                             "/dev/ttyUSB0 is in use by minicom (PID 1234)"},
                    BusyCase{{{{99, "screen"}, {1234, ""}}, 3, 0},
                             "/dev/ttyUSB0 is in use by screen (PID 99), PID 1234"},
                    BusyCase{{{}, 0, 0}, "/dev/ttyUSB0 is in use by another program"},
                    BusyCase{{{}, 12, 0},
                             "/dev/ttyUSB0 is in use by another program (12 processes could not be "
                             "checked)"}));

struct LockCase {
  LockAttempt attempt;
  // Empty for a lock that was taken, as there is nothing to explain.
  const char* message;
};

class LockMessageTest : public testing::TestWithParam<LockCase> {};

TEST_P(LockMessageTest, ExplainsTheOutcome) {
  EXPECT_EQ(LockMessage("/dev/ttyUSB0", GetParam().attempt), GetParam().message);
}

// NoFolderAccess names the folder, so /run/lock/LCK..ttyUSB0 is shortened to /run/lock, while
// Error gives the whole path and leaves out the holder 4321. Both end with the system's text for
// the errno value.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, LockMessageTest,
    testing::Values(
        LockCase{{LockAttempt::Result::Taken, 0, "/run/lock/LCK..ttyUSB0", 0}, ""},
        LockCase{{LockAttempt::Result::Foreign, 0, "/run/lock/LCK..ttyUSB0", 0},
                 "/dev/ttyUSB0 is locked: /run/lock/LCK..ttyUSB0 is not a lock file this program "
                 "can read; remove it if no program uses the port"},
        LockCase{{LockAttempt::Result::NoFolderAccess, 0, "/run/lock/LCK..ttyUSB0", EACCES},
                 "no lock file for /dev/ttyUSB0: cannot write to /run/lock (Permission denied)"},
        LockCase{{LockAttempt::Result::Error, 4321, "/run/lock/LCK..ttyUSB0", EPERM},
                 "cannot lock /dev/ttyUSB0: /run/lock/LCK..ttyUSB0: Operation not permitted"}));

}  // namespace
}  // namespace brannoc::ports
