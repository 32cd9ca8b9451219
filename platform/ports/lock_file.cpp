#include "platform/ports/lock_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "platform/ports/port_holder.h"

namespace brannoc::ports {
namespace {

// A lock file holds eleven bytes; some programs add their name after the PID. Anything larger is
// not a lock file.
constexpr off_t kLargestLockFile = 64;

// A small file under the lock's name that holds no PID: another program between creating it and
// writing its PID, for a moment, or the remains of one killed in that moment. Older than this, and
// with the device open nowhere, it is the latter.
constexpr time_t kUnreadableLockAge = 5;

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Errors of creating the lock file that say the folder cannot take it, not that the lock is busy.
bool IsFolderAccessError(int error) {
  return error == EACCES || error == EROFS || error == ENOENT || error == ENOTDIR;
}

bool IsFolder(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// The PID at the start of a lock file's text: blanks, one to ten digits, then a blank or the end.
std::optional<pid_t> ParsePid(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  const std::size_t first = at;
  long long value = 0;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && at - first < 11)
    value = value * 10 + (text[at++] - '0');
  if (at == first || at - first > 10) return std::nullopt;
  if (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) return std::nullopt;
  if (value <= 0 || value > INT_MAX) return std::nullopt;  // kill(0, ...) would mean our group
  return static_cast<pid_t>(value);
}

// A lock file found in the way, as far as it could be read.
struct FoundLock {
  // NoPid: a regular file small enough for a lock file that holds no PID (empty, or other text).
  enum class Kind { Pid, NoPid, Foreign, Gone, Error } kind = Kind::Error;
  pid_t pid = 0;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  int error = 0;
};

FoundLock Found(FoundLock::Kind kind, int error = 0) {
  FoundLock found;
  found.kind = kind;
  found.error = error;
  return found;
}

// Reads the lock file at `path` without following a symbolic link and without opening anything
// but a regular file: a device node under the lock's name must not be opened, and a FIFO would
// block the read.
FoundLock ReadFoundLock(const std::string& path) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0)
    return Found(errno == ENOENT ? FoundLock::Kind::Gone : FoundLock::Kind::Error, errno);
  if (!S_ISREG(seen.st_mode) || seen.st_size > kLargestLockFile)
    return Found(FoundLock::Kind::Foreign);

  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // ELOOP: replaced by a symbolic link since the lstat; EACCES: a lock we may not read.
    if (errno == ENOENT) return Found(FoundLock::Kind::Gone);
    return Found(
        errno == ELOOP || errno == EACCES ? FoundLock::Kind::Foreign : FoundLock::Kind::Error,
        errno);
  }
  const FdCloser closer{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return Found(FoundLock::Kind::Error, errno);
  if (!S_ISREG(opened.st_mode) || opened.st_size > kLargestLockFile)
    return Found(FoundLock::Kind::Foreign);

  char text[kLargestLockFile + 1];
  ssize_t got;
  do got = ::read(fd, text, sizeof text);
  while (got < 0 && errno == EINTR);
  if (got < 0) return Found(FoundLock::Kind::Error, errno);
  const std::optional<pid_t> pid = ParsePid(std::string_view(text, static_cast<std::size_t>(got)));

  FoundLock found = Found(pid ? FoundLock::Kind::Pid : FoundLock::Kind::NoPid);
  found.pid = pid.value_or(0);
  found.device = opened.st_dev;
  found.inode = opened.st_ino;
  found.size = opened.st_size;
  found.modified = opened.st_mtim;
  return found;
}

// Whether the file at `path` still is the stale lock read as `found`, read again just before it
// is removed: another program may have removed it meanwhile and taken the lock anew. The file's
// identity alone would not tell, since a new file can get the inode number the old one had.
bool StillTheSameLock(const std::string& path, const FoundLock& found) {
  const FoundLock now = ReadFoundLock(path);
  return now.kind == found.kind && now.pid == found.pid && now.device == found.device &&
         now.inode == found.inode && now.size == found.size &&
         now.modified.tv_sec == found.modified.tv_sec &&
         now.modified.tv_nsec == found.modified.tv_nsec;
}

// Whether a lock file that holds no PID is the remains of a program killed while it made it: left
// unchanged for kUnreadableLockAge, with no process (this one included) holding the device open.
// Processes whose open files we may not see cannot be asked; flock and TIOCEXCL still keep the
// device from being opened twice.
bool IsAbandonedNoPidLock(const FoundLock& found, const std::string& devicePath) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec - found.modified.tv_sec < kUnreadableLockAge) return false;
  const HolderSearch search = FindPortHolders(devicePath, OwnProcess::Include);
  return search.holders.empty();
}

// This process's PID. getpid() is a system call (glibc keeps no copy since 2.25) and a tick would
// make it twice, so the first answer is kept. A child made by fork() gets a copy of the memory, so
// the copy is forgotten in every forked child (pthread_atfork) and asked anew there; the other
// ways to make a process (posix_spawn, vfork) run exec before any of this code. Where the handler
// cannot be registered nothing is kept.
std::atomic<pid_t> knownPid{0};

pid_t OwnPid() {
  static const bool forgottenOnFork =
      ::pthread_atfork(nullptr, nullptr, [] { knownPid.store(0, std::memory_order_relaxed); }) == 0;
  pid_t pid = knownPid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  pid = ::getpid();
  if (forgottenOnFork) knownPid.store(pid, std::memory_order_relaxed);
  return pid;
}

// The mode every lock file has: readable by all whatever our umask (a service's UMask=0077), since
// whoever finds the lock reads the PID in it to tell a live holder from a stale lock.
constexpr mode_t kLockMode = 0644;

// Readies the new, empty draft open as `fd`: gives it kLockMode and writes "%10d\n" with our PID
// into it in one write; `info` gets its status (its device and inode number stay those of the
// lock file it becomes). The mode is changed only where the umask took bits from it.
bool FillDraft(int fd, pid_t pid, struct stat& info, int& error) {
  if (::fstat(fd, &info) != 0 ||
      ((info.st_mode & 07777) != kLockMode && ::fchmod(fd, kLockMode) != 0)) {
    error = errno;
    return false;
  }
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  ssize_t wrote;
  do wrote = ::write(fd, text, static_cast<std::size_t>(length));
  while (wrote < 0 && errno == EINTR);
  if (wrote == length) return true;
  error = wrote < 0 ? errno : ENOSPC;  // a short write to a new regular file: the disk is full
  return false;
}

// What follows the last '/' of `path`: its file name, as a lock file names a device.
std::string_view BaseName(std::string_view path) {
  return path.substr(path.rfind('/') + 1);  // npos + 1 is 0: a path without '/' is its own name
}

// The prefix of a named draft: "LTMP.<pid>.<n>".
constexpr std::string_view kDraftPrefix = "LTMP.";

// The PID in a named draft's name, when `name` is one: "LTMP.", digits, ".", digits.
std::optional<pid_t> DraftOwner(std::string_view name) {
  if (!name.starts_with(kDraftPrefix)) return std::nullopt;
  name.remove_prefix(kDraftPrefix.size());
  const std::size_t dot = name.find('.');
  const auto digits = [](std::string_view part) {
    return !part.empty() && part.size() <= 10 &&
           part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (dot == std::string_view::npos || !digits(name.substr(0, dot)) ||
      !digits(name.substr(dot + 1)))
    return std::nullopt;
  return ParsePid(name.substr(0, dot));
}

// Removes the named drafts in `folder` that processes killed while taking a lock left behind:
// regular files of lock size whose PID no longer runs and that have been left unchanged for
// kUnreadableLockAge (a live draft lasts a moment; the age also spares one of a process in another
// PID namespace that kill cannot see). Once per folder and process: the next run cleans up after
// the ones before it.
void SweepDeadDrafts(const std::string& folder) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  {
    const std::lock_guard lock(mutex);
    if (!swept.insert(folder).second) return;
  }
  DIR* entries = ::opendir(folder.c_str());
  if (entries == nullptr) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc's readdir is safe on a stream of its own.
  while (const dirent* entry = ::readdir(entries)) {
    const std::optional<pid_t> owner = DraftOwner(entry->d_name);
    struct stat info {};
    if (!owner || ::fstatat(::dirfd(entries), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode) || info.st_size > kLargestLockFile ||
        now.tv_sec - info.st_mtim.tv_sec < kUnreadableLockAge)
      continue;
    if (::kill(*owner, 0) != 0 && errno == ESRCH) ::unlinkat(::dirfd(entries), entry->d_name, 0);
  }
  ::closedir(entries);
}

// Whether linkat(fd, "", AT_EMPTY_PATH) may be used: Linux before 6.10 allows it only with
// CAP_DAC_READ_SEARCH and refuses it with ENOENT otherwise. The kernel does not change while we
// run, so the first refusal is kept and later drafts go straight to the /proc name.
std::atomic<bool> emptyPathRefused{false};

// Links the nameless draft open as `fd` to `path`; false with `error` (EEXIST: something is there).
// Through the descriptor itself where the kernel allows it, else through its /proc name, which
// needs nothing but costs a walk through /proc.
bool LinkDraft(int fd, const std::string& path, int& error) {
  if (!emptyPathRefused.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
    error = errno;
    if (error == EEXIST) return false;
    if (error == ENOENT) emptyPathRefused.store(true, std::memory_order_relaxed);
  }
  const std::string selfFd = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, selfFd.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return true;
  error = errno;
  return false;
}

}  // namespace

std::string DefaultLockFolder() {
  if (IsFolder("/var/lock")) return "/var/lock";
  if (IsFolder("/run/lock")) return "/run/lock";
  return "/var/lock";
}

std::string LockFilePath(const std::string& devicePath, const std::string& folder) {
  // A path that cannot be looked at is left to realpath, which names it as given.
  struct stat entry {};
  const bool endsInLink = ::lstat(devicePath.c_str(), &entry) != 0 || S_ISLNK(entry.st_mode);
  return LockFilePath(devicePath, folder, endsInLink);
}

std::string LockFilePath(const std::string& devicePath, const std::string& folder,
                         bool endsInLink) {
  std::string name(BaseName(devicePath));
  // Only a link at the end can change the name: links among the folders before it lead to the
  // same device name. realpath reads every link on the way, and this runs at every tick.
  const bool plainName = !endsInLink && !name.empty() && name != "." && name != "..";
  // realpath reads links, it does not open the device.
  if (char* resolved = plainName ? nullptr : ::realpath(devicePath.c_str(), nullptr)) {
    name = BaseName(resolved);
    std::free(resolved);
  }
  return folder + "/LCK.." + name;
}

LockFile::LockFile(const std::string& devicePath, const std::string& folder)
    : LockFile(devicePath, folder, LockFilePath(devicePath, folder)) {}

LockFile::LockFile(const std::string& devicePath, const std::string& folder, std::string lockPath) {
  attempt_.path = std::move(lockPath);
  for (int round = 0; round < 2; ++round) {
    if (CreateWhole(folder)) return;
    if (attempt_.result != LockAttempt::Result::Foreign) return;  // not in the way: refused
    if (!RemoveStale(devicePath)) return;
  }
  // A second stale or vanishing lock in a row: someone else is racing for the port.
  attempt_.result = LockAttempt::Result::Error;
  attempt_.error = EEXIST;
}

bool LockFile::CreateWhole(const std::string& folder) {
  // Made whole first, then linked to the lock's name: a reader never sees our lock file empty or
  // half written, and a process killed at any moment leaves either no lock file or a whole one
  // with its dead PID, which the next taker finds stale. The draft has no name where the file
  // system allows it; else a named one, which a process killed before removing it leaves behind.
  SweepDeadDrafts(folder);
  const pid_t self = OwnPid();
  int error = 0;
  struct stat info {};
  std::optional<int> made = LinkNamelessDraft(folder, self, info, error);
  if (!made) made = LinkNamedDraft(folder, self, info, error);
  if (*made < 0) {
    // A folder we may not write to can still hold another program's lock: that one is honoured.
    if (IsFolderAccessError(error)) {
      const FoundLock::Kind there = ReadFoundLock(attempt_.path).kind;
      if (there != FoundLock::Kind::Gone && there != FoundLock::Kind::Error) return InTheWay();
    }
    return error == EEXIST ? InTheWay() : Refused(error);
  }
  attempt_.result = LockAttempt::Result::Taken;
  held_ = true;
  fd_ = *made;
  ownerPid_ = self;
  fileDevice_ = info.st_dev;
  fileInode_ = info.st_ino;
  return true;
}

std::optional<int> LockFile::LinkNamelessDraft(const std::string& folder, pid_t self,
                                               struct stat& info, int& error) const {
  // Read and write: Release reads the PID back through this descriptor.
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_NOCTTY | O_CLOEXEC, kLockMode);
  if (fd < 0) return std::nullopt;  // no such files here: the named draft says why, if anything
  if (!FillDraft(fd, self, info, error)) {
    ::close(fd);
    return -1;
  }
  if (LinkDraft(fd, attempt_.path, error)) return fd;
  ::close(fd);
  // Anything but a lock in the way (no /proc, say): the named draft tries, and says why.
  return error == EEXIST ? std::optional(-1) : std::nullopt;
}

int LockFile::LinkNamedDraft(const std::string& folder, pid_t self, struct stat& info,
                             int& error) const {
  static std::atomic<unsigned> made{0};
  const std::string draft = folder + "/" + std::string(kDraftPrefix) + std::to_string(self) + "." +
                            std::to_string(made++);
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(draft.c_str(), kFlags, kLockMode);
  if (fd < 0 && errno == EEXIST) {
    // Left by an earlier process of the same PID killed before it removed its draft.
    ::unlink(draft.c_str());
    fd = ::open(draft.c_str(), kFlags, kLockMode);
  }
  if (fd < 0) {
    error = errno;
    return -1;
  }
  error = 0;
  if (FillDraft(fd, self, info, error) && ::link(draft.c_str(), attempt_.path.c_str()) != 0)
    error = errno;
  ::unlink(draft.c_str());
  if (error == 0) return fd;
  ::close(fd);
  return -1;
}

bool LockFile::InTheWay() {
  attempt_.result = LockAttempt::Result::Foreign;  // until RemoveStale has looked at it
  return false;
}

bool LockFile::Refused(int error) {
  attempt_.result =
      IsFolderAccessError(error) ? LockAttempt::Result::NoFolderAccess : LockAttempt::Result::Error;
  attempt_.error = error;
  return false;
}

bool LockFile::RemoveStale(const std::string& devicePath) {
  const std::string& path = attempt_.path;
  const FoundLock found = ReadFoundLock(path);
  switch (found.kind) {
    case FoundLock::Kind::Gone:
      return true;  // removed since our link failed: try again
    case FoundLock::Kind::Foreign:
      attempt_.result = LockAttempt::Result::Foreign;
      return false;
    case FoundLock::Kind::Error:
      attempt_.result = LockAttempt::Result::Error;
      attempt_.error = found.error;
      return false;
    case FoundLock::Kind::NoPid:
      // Fresh, it is being written: the port is busy for now.
      if (!IsAbandonedNoPidLock(found, devicePath)) {
        attempt_.result = LockAttempt::Result::Foreign;
        return false;
      }
      break;
    case FoundLock::Kind::Pid:
      // EPERM: the process runs under another user.
      if (::kill(found.pid, 0) == 0 || errno != ESRCH) {
        attempt_.result = LockAttempt::Result::HeldBy;
        attempt_.holder = found.pid;
        return false;
      }
      attempt_.holder = found.pid;  // stale: its owner is gone without removing it
      break;
  }
  if (StillTheSameLock(path, found) && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    attempt_.result = LockAttempt::Result::Error;
    attempt_.error = errno;
    return false;
  }
  return true;
}

LockFile::~LockFile() {
  Release();
}

LockFile::LockFile(LockFile&& other) noexcept
    : attempt_(std::move(other.attempt_)),
      held_(other.held_),
      fd_(other.fd_),
      ownerPid_(other.ownerPid_),
      fileDevice_(other.fileDevice_),
      fileInode_(other.fileInode_) {
  other.held_ = false;
  other.fd_ = -1;
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    Release();
    attempt_ = std::move(other.attempt_);
    held_ = other.held_;
    fd_ = other.fd_;
    ownerPid_ = other.ownerPid_;
    fileDevice_ = other.fileDevice_;
    fileInode_ = other.fileInode_;
    other.held_ = false;
    other.fd_ = -1;
  }
  return *this;
}

LockRelease LockFile::Release() {
  LockRelease release;
  if (!held_) return release;
  held_ = false;
  const FdCloser closer{fd_};
  fd_ = -1;
  // A forked child inherits the object, not the lock.
  if (OwnPid() != ownerPid_) {
    release.result = LockRelease::Result::NotOurs;
    return release;
  }
  // Our descriptor keeps the file's inode from being reused, so a file at the path with its
  // device and inode number is the one we made, whatever happened to the path meanwhile.
  struct stat there {};
  if (::lstat(attempt_.path.c_str(), &there) != 0) {
    release.result = errno == ENOENT ? LockRelease::Result::Gone : LockRelease::Result::Error;
    release.error = errno == ENOENT ? 0 : errno;
    return release;
  }
  if (there.st_dev != fileDevice_ || there.st_ino != fileInode_) {
    release.result = LockRelease::Result::NotOurs;
    return release;
  }
  // Still ours only while it holds our PID: a program may have rewritten it in place.
  char text[kLargestLockFile + 1];
  ssize_t got;
  do got = ::pread(closer.fd, text, sizeof text, 0);
  while (got < 0 && errno == EINTR);
  if (got < 0) {
    release.result = LockRelease::Result::Error;
    release.error = errno;
    return release;
  }
  if (ParsePid(std::string_view(text, static_cast<std::size_t>(got))) != ownerPid_) {
    release.result = LockRelease::Result::NotOurs;
    return release;
  }
  if (::unlink(attempt_.path.c_str()) != 0) {
    if (errno == ENOENT) {
      release.result = LockRelease::Result::Gone;
    } else {
      release.result = LockRelease::Result::Error;
      release.error = errno;
    }
    return release;
  }
  release.result = LockRelease::Result::Removed;
  return release;
}

}  // namespace brannoc::ports
