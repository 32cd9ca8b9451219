#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "platform/serial/virtual_line.h"

namespace brannoc::serial {
namespace {

// Enough names for any number of lines one user runs, and a bound on the search when the folder
// is full of names left by lines that were killed.
constexpr int kMaxLineNumber = 9999;

[[noreturn]] void ThrowErrno(const std::string& what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

// Opens the folder for names relative to it: once opened, a folder swapped for a link under the
// same name cannot redirect a name we make or remove.
int OpenOwnFolder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    ThrowErrno("cannot create " + folder.string());
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) ThrowErrno("cannot open " + folder.string() + " as a folder (not a link)");
  struct stat info {};
  int refusal = 0;
  if (::fstat(fd, &info) != 0) refusal = errno;
  // /tmp is shared: a folder someone else made there, or may write to, is not ours to use.
  else if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    refusal = EACCES;
  if (refusal != 0) {
    ::close(fd);
    ThrowErrno(folder.string() + " is not a folder of this user's own", refusal);
  }
  return fd;
}

// A name that stays one entry of the folder: no separators, no "." or "..".
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

std::string VirtualLineRefusal() {
  return {};
}

std::filesystem::path DefaultLineFolder(const serial::EnvironmentLookup& lookup) {
  const char* runtime = lookup("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') return std::filesystem::path(runtime) / "brannoc";
  return std::filesystem::path("/tmp") / ("brannoc-" + std::to_string(::geteuid()));
}

VirtualLine::VirtualLine(const std::filesystem::path& folder,
                         const std::optional<std::string>& name)
    : folderPath_(folder) {
  try {
    if (name && !PlainName(*name))
      ThrowErrno("\"" + *name + "\" cannot name a line: it must be one plain file name", EINVAL);
    folder_ = OpenOwnFolder(folder);
    OpenPair();
    // One line names itself at a time: a leftover name is cleared and taken by one alone.
    if (::flock(folder_, LOCK_EX) != 0) ThrowErrno("cannot lock " + folder.string());
    if (name) {
      ClearIfLeftOver(*name);
      if (!Claim(*name)) {
        ::flock(folder_, LOCK_UN);
        ThrowErrno((folder / *name).string() + " is taken (by a run still going, or by a file " +
                       "that is not a line of ours)",
                   EEXIST);
      }
      linkName_ = *name;
    }
    for (int number = 1; linkName_.empty(); ++number) {
      if (number > kMaxLineNumber) ThrowErrno("no free line name in " + folder.string(), EEXIST);
      const std::string candidate = "line" + std::to_string(number);
      ClearIfLeftOver(candidate);
      if (Claim(candidate)) linkName_ = candidate;
    }
    ::flock(folder_, LOCK_UN);
    link_ = folder / linkName_;
  } catch (...) {
    ClosePair();
    if (folder_ >= 0) ::close(folder_);
    folder_ = -1;
    throw;
  }
}

VirtualLine::~VirtualLine() {
  ClosePair();
  if (folder_ >= 0) ::close(folder_);
}

void VirtualLine::OpenPair() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) ThrowErrno("cannot open a pseudo-terminal");
  char name[128];
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
      ::ptsname_r(master_, name, sizeof name) != 0)
    ThrowErrno("cannot unlock the pseudo-terminal");
  slavePath_ = name;
  // The reader must never wait in read(): it polls first, and a read finds what poll saw.
  if (::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK) != 0)
    ThrowErrno("cannot make the pseudo-terminal non-blocking");

  slave_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (slave_ < 0) ThrowErrno("cannot open " + slavePath_);
  termios raw{};
  if (::tcgetattr(slave_, &raw) != 0) ThrowErrno("cannot read the settings of " + slavePath_);
  ::cfmakeraw(&raw);
  if (::tcsetattr(slave_, TCSANOW, &raw) != 0) ThrowErrno("cannot set up " + slavePath_);

  struct stat slave {};
  if (::fstat(slave_, &slave) != 0) ThrowErrno("cannot read " + slavePath_);
  const auto owner = serial::ThisProcessOwning(slave.st_rdev);
  if (!owner) ThrowErrno("cannot read this process's start time", ENOENT);
  owner_ = *owner;
}

int VirtualLine::NearEndCopy() const {
  if (master_ < 0) {
    errno = ENOENT;
    return -1;
  }
  return ::fcntl(master_, F_DUPFD_CLOEXEC, 0);
}

void VirtualLine::HangUpCopy(int copy) {
  const int nowhere = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nowhere < 0) return;
  ::dup3(nowhere, copy, O_CLOEXEC);
  ::close(nowhere);
}

std::size_t VirtualLine::UnreadAtFarEnd() const {
  int unread = 0;
  if (slave_ < 0 || ::ioctl(slave_, FIONREAD, &unread) != 0 || unread < 0) return 0;
  return static_cast<std::size_t>(unread);
}

void VirtualLine::DiscardUnreadAtFarEnd() {
  if (slave_ >= 0) ::tcflush(slave_, TCIFLUSH);
}

void VirtualLine::Unplug() {
  if (master_ < 0) return;
  const std::string name = linkName_;
  ClosePair();
  linkName_ = name;  // reserved for Plug
}

void VirtualLine::Plug() {
  if (master_ >= 0) return;
  try {
    OpenPair();
    if (::flock(folder_, LOCK_EX) != 0) ThrowErrno("cannot lock " + folderPath_.string());
    ClearIfLeftOver(linkName_);
    const bool claimed = Claim(linkName_);
    ::flock(folder_, LOCK_UN);
    if (!claimed) ThrowErrno(link_.string() + " was taken while the line was unplugged", EEXIST);
  } catch (...) {
    const std::string name = linkName_;
    for (int* fd : {&slave_, &master_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    slavePath_.clear();
    linkName_ = name;
    throw;
  }
}

void VirtualLine::ClearIfLeftOver(const std::string& name) {
  const auto owner = serial::ReadOwnerRecord(folder_, name);
  if (!owner || serial::OwnerIsAlive(*owner)) return;
  struct stat link {};
  if (::fstatat(folder_, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))
    ::unlinkat(folder_, name.c_str(), 0);
  ::unlinkat(folder_, serial::OwnerRecordName(name).c_str(), 0);
}

bool VirtualLine::Claim(const std::string& name) {
  // The record first, so that no link of ours is ever without one. O_EXCL: any record already
  // there belongs to a live line, or to something that is not ours to remove.
  const std::string record = serial::OwnerRecordName(name);
  const int fd =
      ::openat(folder_, record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    ThrowErrno("cannot make a line name");
  }
  const std::string text = serial::OwnerRecordText(owner_);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int writeError = errno;
  ::close(fd);
  // symlinkat never replaces or follows what is there: an existing name of any kind is EEXIST.
  if (written && ::symlinkat(slavePath_.c_str(), folder_, name.c_str()) == 0) return true;
  const int error = written ? errno : writeError;
  ::unlinkat(folder_, record.c_str(), 0);
  if (error == EEXIST) return false;
  ThrowErrno("cannot make a line name", error);
}

void VirtualLine::ClosePair() {
  if (folder_ >= 0 && !linkName_.empty() && master_ >= 0) {
    // Someone may have put something else under the name meanwhile: remove it only while it is
    // still a link to our slave. readlinkat fails on anything but a link.
    char target[256];
    const ssize_t length = ::readlinkat(folder_, linkName_.c_str(), target, sizeof target);
    if (length >= 0 && std::string_view(target, static_cast<std::size_t>(length)) == slavePath_)
      ::unlinkat(folder_, linkName_.c_str(), 0);
    if (serial::ReadOwnerRecord(folder_, linkName_) == owner_)
      ::unlinkat(folder_, serial::OwnerRecordName(linkName_).c_str(), 0);
  }
  for (int* fd : {&slave_, &master_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  slavePath_.clear();
  linkName_.clear();
}

}  // namespace brannoc::serial
