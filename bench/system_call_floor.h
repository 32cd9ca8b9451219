// The least a tick can do on a pseudo-terminal: each system call of a send tick once (lock file,
// open, exclusive use, line settings, modem lines, write, drain, close, lock file removed), with
// no checks, no outcome and the settings prepared beforehand. The benchmarks measure the tick
// against it.
//
// ProtocolFloor makes instead the calls the tick's rules ask for beyond that floor, still with
// nothing around them: the lock file made whole before it has its name (a nameless draft, its
// status, the PID, the link), the settings read back after they are set, and before the lock file
// is removed a look at its name and the PID read back. Measured against it, the tick shows what it
// costs beyond its own system calls.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/ports/lock_file.h"

namespace brannoc::bench {

class SystemCallFloor {
 public:
  // `devicePath` is a pty slave; `message` must outlive the object.
  SystemCallFloor(std::string devicePath, std::string_view message, speed_t speed)
      : path_(std::move(devicePath)),
        lockPath_(ports::LockFilePath(path_, ports::DefaultLockFolder())),
        message_(message) {
    ::cfmakeraw(&raw_);
    ::cfsetspeed(&raw_, speed);
    raw_.c_cflag |= CLOCAL | CREAD;
    std::snprintf(pid_, sizeof pid_, "%10d\n", static_cast<int>(::getpid()));
  }

  // One tick's system calls; the bytes written, for the caller to keep.
  virtual ssize_t Tick() const {
    struct stat device {};
    ::stat(path_.c_str(), &device);
    const int lock =
        ::open(lockPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    ssize_t wrote = ::write(lock, pid_, 11);
    ::close(lock);
    const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ::flock(fd, LOCK_EX | LOCK_NB);
    ::ioctl(fd, TIOCEXCL);
    termios current{};
    ::tcgetattr(fd, &current);
    ::tcsetattr(fd, TCSANOW, &raw_);
    const int modemLines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, TIOCMBIS, &modemLines);
    wrote = ::write(fd, message_.data(), message_.size());
    int queued = 0;
    ::ioctl(fd, TIOCOUTQ, &queued);
    ::tcdrain(fd);
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
    ::unlink(lockPath_.c_str());
    return wrote;
  }

  virtual ~SystemCallFloor() = default;

 protected:
  std::string path_;
  std::string lockPath_;
  std::string_view message_;
  termios raw_{};
  char pid_[12] = {};
};

class ProtocolFloor : public SystemCallFloor {
 public:
  using SystemCallFloor::SystemCallFloor;

  ssize_t Tick() const override {
    struct stat device {};
    ::lstat(path_.c_str(), &device);
    const std::string folder = lockPath_.substr(0, lockPath_.rfind('/'));
    const int lock = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_NOCTTY | O_CLOEXEC, 0644);
    struct stat draft {};
    ::fstat(lock, &draft);
    ssize_t wrote = ::write(lock, pid_, 11);
    ::linkat(lock, "", AT_FDCWD, lockPath_.c_str(), AT_EMPTY_PATH);
    const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    ::flock(fd, LOCK_EX | LOCK_NB);
    ::ioctl(fd, TIOCEXCL);
    termios current{};
    ::tcgetattr(fd, &current);
    ::tcsetattr(fd, TCSANOW, &raw_);
    ::tcgetattr(fd, &current);
    wrote = ::write(fd, message_.data(), message_.size());
    int queued = 0;
    ::ioctl(fd, TIOCOUTQ, &queued);
    ::tcdrain(fd);
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
    struct stat there {};
    ::lstat(lockPath_.c_str(), &there);
    char text[65];
    ::pread(lock, text, sizeof text, 0);
    ::unlink(lockPath_.c_str());
    ::close(lock);
    return wrote;
  }
};

}  // namespace brannoc::bench
