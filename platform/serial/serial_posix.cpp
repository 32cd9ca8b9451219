// The serial backend on Linux: a port handle is the file descriptor of the terminal device.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/serial/port_names.h"
#include "platform/serial/serial_api.h"
#include "platform/serial/serial_posix_line.h"

namespace brannoc::serial {
namespace {

constexpr BOOL kSuccess = 1;
constexpr BOOL kFailure = 0;

// The errors that mean a device lacks a feature rather than that a call failed; every place that
// excuses an errno asks here.
//
// ENOTTY from TIOCEXCL: the name opened no terminal (a plain file, say). There is no exclusive
// mode to set; GetCommState will refuse the handle, as it would be refused on Win32.
bool LacksExclusiveMode(int error) {
  return error == ENOTTY;
}
// A pseudo-terminal or a USB adapter without modem control answers TIOCMBIS/TIOCMBIC with ENOTTY
// or EINVAL: there is no DTR or RTS to raise, which is no reason to refuse the line settings.
bool LacksModemLines(int error) {
  return error == ENOTTY || error == EINVAL;
}

int OpenFlags(DWORD desiredAccess) {
  const bool reads = desiredAccess & GENERIC_READ;
  const bool writes = desiredAccess & GENERIC_WRITE;
  const int access = reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
  // O_NONBLOCK only so that the open does not wait for carrier detect; O_NOCTTY so that a port
  // never becomes our controlling terminal.
  return access | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
}

int OpenDevice(const std::string& path, DWORD desiredAccess) {
  int fd;
  do fd = ::open(path.c_str(), OpenFlags(desiredAccess));
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes are synchronous: the write waits until the driver has taken every byte. Of the status
// flags F_SETFL can change, O_NONBLOCK is the only one the open set, so 0 clears just that.
bool MakeBlocking(int fd) {
  return ::fcntl(fd, F_SETFL, 0) == 0;
}

// Share mode 0. Both locks are needed: TIOCEXCL keeps out openers that know nothing of flock, but
// root passes it by, so a second opener running as root is kept out only by the flock.
bool TakeExclusive(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  return ::ioctl(fd, TIOCEXCL) == 0 || LacksExclusiveMode(errno);
}

bool PrepareOpened(int fd, DWORD shareMode) {
  return MakeBlocking(fd) && (shareMode != 0 || TakeExclusive(fd));
}

bool ReadLine(int fd, termios2& line) {
  return ::ioctl(fd, TCGETS2, &line) == 0;
}

bool WriteLine(int fd, const termios2& line) {
  return ::ioctl(fd, TCSETS2, &line) == 0;
}

// A driver takes TCSETS2 with any rate and quietly sets the nearest it can do (or falls back to an
// old one), so only reading the settings back tells whether the rate was taken.
std::optional<termios2> ReadBackIfRateTaken(int fd, DWORD asked) {
  termios2 applied{};
  if (!ReadLine(fd, applied) || !RateTaken(asked, OutputRate(applied))) return std::nullopt;
  return applied;
}

bool ChangeModemLines(int fd, unsigned long request, int lines) {
  if (lines == 0 || ::ioctl(fd, request, &lines) == 0) return true;
  return LacksModemLines(errno);
}

// ENABLE raises a line and DISABLE lowers it. The handshake modes leave it to the driver (RTS
// under CRTSCTS; Linux has no DTR handshake) and RTS toggling has no termios counterpart, so
// those leave the line as it is.
bool SetModemLines(int fd, const DCB& dcb) {
  int raise = 0;
  int lower = 0;
  const DWORD dtr = DcbField(dcb, dcb_bit::fDtrControl, 2);
  const DWORD rts = DcbField(dcb, dcb_bit::fRtsControl, 2);
  if (dtr == DTR_CONTROL_ENABLE) raise |= TIOCM_DTR;
  if (dtr == DTR_CONTROL_DISABLE) lower |= TIOCM_DTR;
  if (rts == RTS_CONTROL_ENABLE) raise |= TIOCM_RTS;
  if (rts == RTS_CONTROL_DISABLE) lower |= TIOCM_RTS;
  return ChangeModemLines(fd, TIOCMBIS, raise) && ChangeModemLines(fd, TIOCMBIC, lower);
}

// Applies `dcb` on top of `current` and gives the settings the driver then holds; nullopt when it
// refused them, in which case the port is put back to `current`.
std::optional<termios2> ApplyLine(int fd, const DCB& dcb, const termios2& current) {
  const std::optional<termios2> wanted = MakeTermios(dcb, current);
  if (!wanted || !WriteLine(fd, *wanted)) return std::nullopt;
  const std::optional<termios2> applied = ReadBackIfRateTaken(fd, dcb.BaudRate);
  if (!applied) {
    WriteLine(fd, current);
    return std::nullopt;
  }
  if (!SetModemLines(fd, dcb)) return std::nullopt;
  return applied;
}

bool WriteAll(int fd, const char* data, DWORD count, DWORD& written) {
  while (written < count) {
    const ssize_t n = ::write(fd, data + written, count - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<DWORD>(n);
  }
  return true;
}

// The ports this backend has open, each with the settings last read from it. A handle is valid
// from the CreateFileA that gave it to its CloseHandle, so no call acts on a descriptor that is
// not a port of ours (CloseHandle(0) must not close stdin). The settings let SetCommState start
// from what GetCommState has just read instead of asking the driver a second time.
class OpenPorts {
 public:
  void Add(int fd) {
    const std::lock_guard lock(mutex_);
    ports_[fd] = std::nullopt;
  }
  bool Remove(int fd) {
    const std::lock_guard lock(mutex_);
    return ports_.erase(fd) == 1;
  }
  // The port behind `handle`, if it is one of ours.
  std::optional<int> Find(HANDLE handle) const {
    if (handle < 0 || handle > INT_MAX) return std::nullopt;
    const std::lock_guard lock(mutex_);
    if (!ports_.contains(static_cast<int>(handle))) return std::nullopt;
    return static_cast<int>(handle);
  }
  void Remember(int fd, const termios2& line) {
    const std::lock_guard lock(mutex_);
    ports_[fd] = line;
  }
  std::optional<termios2> LastRead(int fd) const {
    const std::lock_guard lock(mutex_);
    const auto found = ports_.find(fd);
    return found == ports_.end() ? std::nullopt : found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<int, std::optional<termios2>> ports_;
};

class PosixSerialApi : public SerialApi {
 public:
  HANDLE CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode, void*, DWORD,
                     DWORD, HANDLE) override {
    const auto path = fileName ? PortDevicePath(fileName) : std::nullopt;
    if (!path) return INVALID_HANDLE_VALUE;
    const int fd = OpenDevice(*path, desiredAccess);
    if (fd < 0) return INVALID_HANDLE_VALUE;
    if (!PrepareOpened(fd, shareMode)) {
      ::close(fd);
      return INVALID_HANDLE_VALUE;
    }
    ports_.Add(fd);
    return fd;
  }

  BOOL GetCommState(HANDLE file, DCB* dcb) override {
    const auto fd = ports_.Find(file);
    termios2 line{};
    if (!fd || !dcb || !ReadLine(*fd, line)) return kFailure;
    ports_.Remember(*fd, line);
    *dcb = DcbFromTermios(line);
    return kSuccess;
  }

  BOOL SetCommState(HANDLE file, DCB* dcb) override {
    const auto fd = ports_.Find(file);
    if (!fd || !dcb) return kFailure;
    const auto current = CurrentLine(*fd);
    const auto applied = current ? ApplyLine(*fd, *dcb, *current) : std::nullopt;
    if (!applied) return kFailure;
    ports_.Remember(*fd, *applied);
    return kSuccess;
  }

  // Nothing to apply: the program never reads, and a write has no total time-out.
  BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) override {
    return ports_.Find(file) && timeouts ? kSuccess : kFailure;
  }

  // Linux sizes a terminal's queues itself.
  BOOL SetupComm(HANDLE file, DWORD, DWORD) override {
    return ports_.Find(file) ? kSuccess : kFailure;
  }

  BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                 void*) override {
    const auto fd = ports_.Find(file);
    DWORD written = 0;
    const bool ok = fd && (buffer || bytesToWrite == 0) &&
                    WriteAll(*fd, static_cast<const char*>(buffer), bytesToWrite, written);
    if (bytesWritten) *bytesWritten = written;
    return ok ? kSuccess : kFailure;
  }

  BOOL CloseHandle(HANDLE object) override {
    const auto fd = ports_.Find(object);
    if (!fd || !ports_.Remove(*fd)) return kFailure;
    // The exclusive flag belongs to the tty, not to this descriptor: a pty slave outlives our
    // close while its master is open and would go on refusing other openers. The flock goes
    // with the close.
    ::ioctl(*fd, TIOCNXCL);
    return ::close(*fd) == 0 ? kSuccess : kFailure;
  }

 private:
  // The port's settings: as GetCommState last read or SetCommState last left them, or afresh.
  std::optional<termios2> CurrentLine(int fd) {
    if (auto known = ports_.LastRead(fd)) return known;
    termios2 line{};
    if (!ReadLine(fd, line)) return std::nullopt;
    return line;
  }

  OpenPorts ports_;
};

}  // namespace

SerialApi& SystemSerialApi() {
  static PosixSerialApi api;
  return api;
}

}  // namespace brannoc::serial
