#include "platform/ports/lock_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/unique_dir.h"

namespace brannoc::ports {
namespace {

namespace fs = std::filesystem;
using Result = LockAttempt::Result;

std::string Format(const char* format, pid_t pid) {
  char text[128];
  std::snprintf(text, sizeof text, format, static_cast<int>(pid));
  return text;
}

// The content a lock file of process `pid` has.
std::string LockText(pid_t pid) {
  return Format("%10d\n", pid);
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::optional<std::string> ReadText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Every entry of `folder` with its kind and its content or link target, to show nothing changed.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto status = entry.symlink_status();
    std::string& seen = entries[entry.path().filename().string()];
    if (fs::is_symlink(status)) {
      seen = "link to " + fs::read_symlink(entry.path()).string();
    } else if (fs::is_regular_file(status)) {
      seen = "file: " + ReadText(entry.path()).value_or("<unreadable>");
    } else {
      seen = "type " + std::to_string(static_cast<int>(status.type()));
    }
  }
  return entries;
}

// A lock folder of the test's own and a device name that exists nowhere, so that nothing real is
// locked or opened.
class LockFileTest : public testing::Test {
 protected:
  void SetUp() override { fs::create_directory(folder_ / "lock"); }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(folder_ / "lock", fs::perms::owner_all, ignored);
    fs::remove_all(folder_, ignored);
  }
  std::string Folder() const { return (folder_ / "lock").string(); }
  fs::path LockPath() const { return folder_ / "lock" / "LCK..ttyFAKE0"; }

  const std::string device_ = "/nonexistent/brannoc/ttyFAKE0";
  const fs::path folder_ = test::MakeUniqueDir("brannoc-lock");
};

TEST_F(LockFileTest, TakesWithOwnPidAndRemovesOnRelease) {
  LockFile lock(device_, Folder());
  EXPECT_EQ(lock.Attempt().result, Result::Taken);
  EXPECT_EQ(lock.Attempt().path, LockPath().string());
  EXPECT_EQ(lock.Attempt().holder, 0);
  EXPECT_TRUE(lock.Held());
  EXPECT_EQ(ReadText(LockPath()), LockText(::getpid()));
  EXPECT_EQ(ReadText(LockPath())->size(), 11u);

  EXPECT_EQ(lock.Release().result, LockRelease::Result::Removed);
  EXPECT_FALSE(lock.Held());
  EXPECT_FALSE(fs::exists(fs::symlink_status(LockPath())));
  EXPECT_EQ(lock.Release().result, LockRelease::Result::NotHeld);
}

// A service runs with UMask=0077; other users' programs must still read the PID in its locks.
TEST_F(LockFileTest, IsReadableByAllUnderAStrictUmask) {
  const mode_t before = ::umask(077);
  LockFile lock(device_, Folder());
  ::umask(before);
  ASSERT_EQ(lock.Attempt().result, Result::Taken);
  EXPECT_EQ(fs::status(LockPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(LockFileTest, DestructionRemovesTheFileOnceAfterMoves) {
  {
    LockFile first(device_, Folder());
    LockFile second(std::move(first));
    LockFile third;
    third = std::move(second);
    EXPECT_FALSE(first.Held());
    EXPECT_FALSE(second.Held());
    EXPECT_TRUE(third.Held());
    EXPECT_EQ(third.Attempt().result, Result::Taken);
    EXPECT_TRUE(fs::exists(LockPath()));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(LockPath())));
}

TEST_F(LockFileTest, ASecondTakerIsToldWeHoldIt) {
  LockFile first(device_, Folder());
  LockFile second(device_, Folder());
  EXPECT_EQ(second.Attempt().result, Result::HeldBy);
  EXPECT_EQ(second.Attempt().holder, ::getpid());
  EXPECT_FALSE(second.Held());
  second.Release();
  EXPECT_EQ(ReadText(LockPath()), LockText(::getpid()));
}

// A by-id name and the device it leads to share one lock file.
TEST_F(LockFileTest, LinksToTheDeviceShareItsLock) {
  fs::create_directories(folder_ / "dev/serial/by-id");
  WriteText(folder_ / "dev/ttyUSB7", "");
  fs::create_symlink("../../ttyUSB7", folder_ / "dev/serial/by-id/usb-Maker_Adapter-if00-port0");
  const std::string byId = (folder_ / "dev/serial/by-id/usb-Maker_Adapter-if00-port0").string();

  EXPECT_EQ(LockFilePath(byId, "/run/lock"), "/run/lock/LCK..ttyUSB7");
  EXPECT_EQ(LockFilePath("/nonexistent/ttyACM3", "/var/lock"), "/var/lock/LCK..ttyACM3");
  LockFile viaLink(byId, Folder());
  LockFile viaDevice((folder_ / "dev/ttyUSB7").string(), Folder());
  EXPECT_EQ(viaLink.Attempt().result, Result::Taken);
  EXPECT_EQ(viaDevice.Attempt().result, Result::HeldBy);
}

// A lock file another process left, in the forms programs write them.
struct FoundCase {
  const char* name;
  const char* format;  // printf format of the content, with %d for the PID
  bool ownerRuns;
  Result expected;
};

class FoundLockTest : public LockFileTest, public testing::WithParamInterface<FoundCase> {};

TEST_P(FoundLockTest, LiveOwnerHoldsItAndStaleOneIsTakenOver) {
  const FoundCase& c = GetParam();
  std::optional<test::WaitingChild> live;
  if (c.ownerRuns) live.emplace();
  const pid_t owner = c.ownerRuns ? live->Pid() : test::ReapedPid();
  const std::string found = Format(c.format, owner);
  WriteText(LockPath(), found);

  LockFile lock(device_, Folder());
  EXPECT_EQ(lock.Attempt().result, c.expected) << c.name;
  EXPECT_EQ(lock.Attempt().holder, owner) << c.name;
  if (c.expected == Result::HeldBy) {
    EXPECT_FALSE(lock.Held());
    EXPECT_EQ(ReadText(LockPath()), found) << c.name;
  } else {
    EXPECT_TRUE(lock.Held());
    EXPECT_EQ(ReadText(LockPath()), LockText(::getpid())) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Contents, FoundLockTest,
    testing::Values(FoundCase{"live, ten columns", "%10d\n", true, Result::HeldBy},
                    FoundCase{"live, unpadded", "%d\n", true, Result::HeldBy},
                    FoundCase{"live, with program and user", "%10d minicom user\n", true,
                              Result::HeldBy},
                    FoundCase{"stale, ten columns", "%10d\n", false, Result::Taken},
                    FoundCase{"stale, no newline", "%d", false, Result::Taken}));

// Things under the lock file's name that are no lock file we can read: the port is refused and
// they stay exactly as they were.
struct ForeignCase {
  enum class Thing { Text, LinkToTextOfOurs, DanglingLink, Folder, Fifo };
  const char* name;
  Thing thing;
  const char* format = "";  // a text's printf format, %d standing for a PID that no longer runs
};

class ForeignLockTest : public LockFileTest, public testing::WithParamInterface<ForeignCase> {
 protected:
  void Place(const ForeignCase& c) {
    const std::string text = Format(c.format, test::ReapedPid());
    switch (c.thing) {
      case ForeignCase::Thing::Text:
        WriteText(LockPath(), text);
        break;
      case ForeignCase::Thing::LinkToTextOfOurs:
        WriteText(folder_ / "precious", text);
        fs::create_symlink(folder_ / "precious", LockPath());
        break;
      case ForeignCase::Thing::DanglingLink:
        fs::create_symlink(folder_ / "nothing-here", LockPath());
        break;
      case ForeignCase::Thing::Folder:
        fs::create_directory(LockPath());
        break;
      case ForeignCase::Thing::Fifo:
        ASSERT_EQ(::mkfifo(LockPath().c_str(), 0644), 0);
        break;
    }
  }
};

TEST_P(ForeignLockTest, IsRefusedAndLeftAlone) {
  const ForeignCase& c = GetParam();
  Place(c);
  const auto before = Snapshot(folder_);
  const auto lockBefore = Snapshot(folder_ / "lock");

  LockFile lock(device_, Folder());
  EXPECT_EQ(lock.Attempt().result, Result::Foreign) << c.name;
  EXPECT_FALSE(lock.Held());
  lock.Release();
  EXPECT_EQ(Snapshot(folder_), before) << c.name;
  EXPECT_EQ(Snapshot(folder_ / "lock"), lockBefore) << c.name;
}

using Thing = ForeignCase::Thing;
INSTANTIATE_TEST_SUITE_P(
    Kinds, ForeignLockTest,
    testing::Values(
        // Followed, the link would lead to a stale lock that would be removed and overwritten.
        ForeignCase{"link to a file of ours holding a dead PID", Thing::LinkToTextOfOurs, "%10d\n"},
        ForeignCase{"dangling link", Thing::DanglingLink}, ForeignCase{"folder", Thing::Folder},
        ForeignCase{"FIFO", Thing::Fifo},
        ForeignCase{"empty file, as while its owner writes it", Thing::Text, ""},
        ForeignCase{"text", Thing::Text, "hello\n"},
        ForeignCase{"PID zero", Thing::Text, "         0\n"},
        ForeignCase{"negative PID", Thing::Text, "        -5\n"},
        ForeignCase{"eleven digits", Thing::Text, "12345678901\n"},
        ForeignCase{"dead PID followed by letters", Thing::Text, "%10dx\n"},
        // The size decides, not the stale PID at its start.
        ForeignCase{"large file starting with a dead PID", Thing::Text,
                    "%10d\n                                                                    "}));

// A lock file that holds no PID, as a program killed between making it and writing it leaves
// one: refused while it may still be written, taken over once it has been left alone for some
// seconds with the device open nowhere. /dev/null stands for a device that is open (the test holds
// it open itself); the fixture's device exists nowhere, so no process holds it.
struct NoPidCase {
  const char* name;
  const char* text;
  int ageSeconds;
  bool deviceOpen;
  Result expected;
};

class NoPidLockTest : public LockFileTest, public testing::WithParamInterface<NoPidCase> {};

TEST_P(NoPidLockTest, IsTakenOverOnlyWhenOldAndTheDeviceIsFree) {
  const NoPidCase& c = GetParam();
  const std::string device = c.deviceOpen ? "/dev/null" : device_;
  const fs::path lockPath = folder_ / "lock" / (c.deviceOpen ? "LCK..null" : "LCK..ttyFAKE0");
  const int held = c.deviceOpen ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
  WriteText(lockPath, c.text);
  const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - c.ageSeconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, lockPath.c_str(), times, 0), 0);

  LockFile lock(device, Folder());
  EXPECT_EQ(lock.Attempt().result, c.expected) << c.name;
  EXPECT_EQ(lock.Held(), c.expected == Result::Taken) << c.name;
  EXPECT_EQ(ReadText(lockPath), c.expected == Result::Taken ? LockText(::getpid()) : c.text)
      << c.name;
  if (held >= 0) ::close(held);
}

INSTANTIATE_TEST_SUITE_P(
    Ages, NoPidLockTest,
    testing::Values(NoPidCase{"fresh and empty", "", 0, false, Result::Foreign},
                    NoPidCase{"empty, a minute old", "", 60, false, Result::Taken},
                    NoPidCase{"text, a minute old", "hello\n", 60, false, Result::Taken},
                    NoPidCase{"empty, a minute old, device open", "", 60, true, Result::Foreign}));

// No moment of taking a lock shows a reader an empty or partial file, and the draft is gone after.
TEST_F(LockFileTest, TheFileAppearsWholeAndNoDraftStays) {
  std::atomic<bool> done{false};
  std::atomic<int> partial{0};
  std::thread reader([&] {
    while (!done) {
      const std::optional<std::string> text = ReadText(LockPath());
      if (text && *text != LockText(::getpid())) ++partial;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    LockFile lock(device_, Folder());
    ASSERT_TRUE(lock.Held());
  }
  done = true;
  reader.join();
  EXPECT_EQ(partial, 0);
  EXPECT_TRUE(Snapshot(folder_ / "lock").empty());
}

// The names in `folder` of drafts: "LTMP." and whatever follows.
std::vector<std::string> Drafts(const fs::path& folder) {
  std::vector<std::string> drafts;
  for (const auto& [name, seen] : Snapshot(folder))
    if (name.starts_with("LTMP.")) drafts.push_back(name);
  return drafts;
}

// Processes killed at any moment of taking and releasing a lock, over and over, leave no draft
// behind (at most a whole lock file with their dead PID, which the next taker finds stale).
TEST_F(LockFileTest, TakersKilledAtAnyMomentLeaveNoDraft) {
  for (int round = 0; round < 60; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) LockFile lock(device_, Folder());
    }
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 97 * round));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  EXPECT_EQ(Drafts(folder_ / "lock"), std::vector<std::string>{});
  const LockFile lock(device_, Folder());
  EXPECT_TRUE(lock.Held()) << "a dead taker's lock is stale";
}

struct DraftCase {
  const char* name;
  std::function<void(const fs::path& path)> make;  // makes the entry at `path`
  bool old;                                        // left unchanged for a minute
  bool removed;
};

// Where drafts had to have names, processes killed in the moment between made them and left them:
// the first lock taken in the folder removes those of processes that have ended, once they are
// old, and nothing else.
TEST_F(LockFileTest, TheFirstLockRemovesTheOldDraftsOfEndedProcesses) {
  const pid_t ended = test::ReapedPid();
  const std::string dead = std::to_string(ended), live = std::to_string(::getpid());
  const auto file = [](const std::string& text) {
    return [text](const fs::path& path) { WriteText(path, text); };
  };
  const std::map<std::string, DraftCase> cases = {
      {"LTMP." + dead + ".0", {"an ended process's, old", file(LockText(ended)), true, true}},
      {"LTMP." + dead + ".1", {"an ended process's, fresh", file(LockText(ended)), false, false}},
      {"LTMP." + live + ".0", {"a live process's", file(LockText(::getpid())), true, false}},
      {"LTMP." + dead + ".x", {"no draft's name", file(""), true, false}},
      {"LTMP." + dead + ".2",
       {"a folder", [](const fs::path& path) { fs::create_directory(path); }, true, false}},
      {"LTMP." + dead + ".3", {"too large for a lock", file(std::string(100, 'x')), true, false}},
  };
  const fs::path lockFolder = folder_ / "lock";
  for (const auto& [name, c] : cases) {
    c.make(lockFolder / name);
    if (c.old)
      fs::last_write_time(lockFolder / name,
                          fs::last_write_time(lockFolder / name) - std::chrono::minutes(1));
  }
  const LockFile lock(device_, Folder());
  EXPECT_TRUE(lock.Held());
  for (const auto& [name, c] : cases)
    EXPECT_EQ(fs::exists(fs::symlink_status(lockFolder / name)), !c.removed) << c.name;
}

struct FolderCase {
  const char* name;
  std::function<std::string(const fs::path& folder)> make;  // gives the lock folder to use
  int error;
};

class NoFolderTest : public LockFileTest, public testing::WithParamInterface<FolderCase> {};

TEST_P(NoFolderTest, IsNoRefusal) {
  const FolderCase& c = GetParam();
  if (c.error == EACCES && ::geteuid() == 0) GTEST_SKIP() << "root writes to any folder";
  LockFile lock(device_, c.make(folder_));
  EXPECT_EQ(lock.Attempt().result, Result::NoFolderAccess) << c.name;
  EXPECT_EQ(lock.Attempt().error, c.error) << c.name;
  EXPECT_FALSE(lock.Held());
}

INSTANTIATE_TEST_SUITE_P(
    Folders, NoFolderTest,
    testing::Values(FolderCase{"missing",
                               [](const fs::path& folder) { return (folder / "none").string(); },
                               ENOENT},
                    FolderCase{"a file",
                               [](const fs::path& folder) {
                                 WriteText(folder / "file", "");
                                 return (folder / "file").string();
                               },
                               ENOTDIR},
                    FolderCase{"not writable",
                               [](const fs::path& folder) {
                                 fs::permissions(folder / "lock",
                                                 fs::perms::owner_read | fs::perms::owner_exec);
                                 return (folder / "lock").string();
                               },
                               EACCES}));

// Release removes only the file it made, holding our PID.
struct ReleaseCase {
  const char* name;
  std::function<void(const fs::path& lock, pid_t other)> meddle;
  LockRelease::Result expected;
};

class ReleaseTest : public LockFileTest, public testing::WithParamInterface<ReleaseCase> {};

TEST_P(ReleaseTest, LeavesWhatIsNotOurs) {
  const ReleaseCase& c = GetParam();
  test::WaitingChild other;
  LockFile lock(device_, Folder());
  ASSERT_TRUE(lock.Held());
  c.meddle(LockPath(), other.Pid());
  const auto after = Snapshot(folder_ / "lock");

  EXPECT_EQ(lock.Release().result, c.expected) << c.name;
  EXPECT_EQ(Snapshot(folder_ / "lock"), after) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Meddling, ReleaseTest,
    testing::Values(ReleaseCase{"another PID written into it",
                                [](const fs::path& lock, pid_t other) {
                                  WriteText(lock, LockText(other));
                                },
                                LockRelease::Result::NotOurs},
                    ReleaseCase{"replaced by a link",
                                [](const fs::path& lock, pid_t) {
                                  fs::remove(lock);
                                  fs::create_symlink("/nonexistent", lock);
                                },
                                LockRelease::Result::NotOurs},
                    ReleaseCase{"removed", [](const fs::path& lock, pid_t) { fs::remove(lock); },
                                LockRelease::Result::Gone}));

// A child forked while the lock is held gets a copy of the object, not the lock.
TEST_F(LockFileTest, AForkedChildDoesNotRemoveIt) {
  LockFile lock(device_, Folder());
  ASSERT_TRUE(lock.Held());
  const pid_t child = ::fork();
  if (child == 0) ::_exit(lock.Release().result == LockRelease::Result::NotOurs ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadText(LockPath()), LockText(::getpid()));
  EXPECT_EQ(lock.Release().result, LockRelease::Result::Removed);
}

}  // namespace
}  // namespace brannoc::ports
