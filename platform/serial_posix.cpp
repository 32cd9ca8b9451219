// The serial backend on Linux: a port handle is the file descriptor of the terminal device.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>

#include "platform/port_names.h"
#include "platform/serial_api.h"
#include "platform/serial_posix_line.h"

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

std::optional<int> DescriptorOf(HANDLE handle) {
  if (handle < 0 || handle > INT_MAX) return std::nullopt;
  return static_cast<int>(handle);
}

bool IsOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

int AccessFlags(DWORD desiredAccess) {
  const bool reads = desiredAccess & GENERIC_READ;
  const bool writes = desiredAccess & GENERIC_WRITE;
  if (reads && writes) return O_RDWR;
  return writes ? O_WRONLY : O_RDONLY;
}

int OpenDevice(const std::string& path, DWORD desiredAccess) {
  // O_NONBLOCK only so that the open does not wait for carrier detect; O_NOCTTY so that a port
  // never becomes our controlling terminal.
  const int flags = AccessFlags(desiredAccess) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  int fd;
  do fd = ::open(path.c_str(), flags);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes are synchronous: the write waits until the driver has taken every byte.
bool MakeBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags != -1 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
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
bool DriverTookRate(int fd, DWORD asked) {
  termios2 applied{};
  return ReadLine(fd, applied) && RateTaken(asked, OutputRate(applied));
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

bool ApplyLine(int fd, const DCB& dcb) {
  termios2 current{};
  if (!ReadLine(fd, current)) return false;
  const std::optional<termios2> wanted = MakeTermios(dcb, current);
  if (!wanted || !WriteLine(fd, *wanted)) return false;
  if (!DriverTookRate(fd, dcb.BaudRate)) {
    WriteLine(fd, current);  // a refused setting leaves the port as it was
    return false;
  }
  return SetModemLines(fd, dcb);
}

bool WriteAll(int fd, const char* data, DWORD count, DWORD& written) {
  if (count == 0) return IsOpen(fd);
  while (written < count) {
    const ssize_t n = ::write(fd, data + written, count - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<DWORD>(n);
  }
  return true;
}

class PosixSerialApi : public SerialApi {
 public:
  HANDLE CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode, void*, DWORD,
                     DWORD, HANDLE) override {
    const auto path = fileName ? PortDevicePath(fileName) : std::nullopt;
    if (!path) return INVALID_HANDLE_VALUE;
    const int fd = OpenDevice(*path, desiredAccess);
    if (fd < 0) return INVALID_HANDLE_VALUE;
    if (PrepareOpened(fd, shareMode)) return fd;
    ::close(fd);
    return INVALID_HANDLE_VALUE;
  }

  BOOL GetCommState(HANDLE file, DCB* dcb) override {
    const auto fd = DescriptorOf(file);
    termios2 line{};
    if (!fd || !dcb || !ReadLine(*fd, line)) return kFailure;
    *dcb = DcbFromTermios(line);
    return kSuccess;
  }

  BOOL SetCommState(HANDLE file, DCB* dcb) override {
    const auto fd = DescriptorOf(file);
    return fd && dcb && ApplyLine(*fd, *dcb) ? kSuccess : kFailure;
  }

  // Nothing to apply: the program never reads, and a write has no total time-out.
  BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) override {
    const auto fd = DescriptorOf(file);
    return fd && timeouts && IsOpen(*fd) ? kSuccess : kFailure;
  }

  // Linux sizes a terminal's queues itself.
  BOOL SetupComm(HANDLE file, DWORD, DWORD) override {
    const auto fd = DescriptorOf(file);
    return fd && IsOpen(*fd) ? kSuccess : kFailure;
  }

  BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                 void*) override {
    const auto fd = DescriptorOf(file);
    DWORD written = 0;
    const bool ok = fd && (buffer || bytesToWrite == 0) &&
                    WriteAll(*fd, static_cast<const char*>(buffer), bytesToWrite, written);
    if (bytesWritten) *bytesWritten = written;
    return ok ? kSuccess : kFailure;
  }

  BOOL CloseHandle(HANDLE object) override {
    const auto fd = DescriptorOf(object);
    if (!fd) return kFailure;
    // The exclusive flag belongs to the tty, not to this descriptor: a pty slave outlives our
    // close while its master is open and would go on refusing other openers. The flock goes
    // with the close.
    ::ioctl(*fd, TIOCNXCL);
    return ::close(*fd) == 0 ? kSuccess : kFailure;
  }
};

}  // namespace

SerialApi& SystemSerialApi() {
  static PosixSerialApi api;
  return api;
}

}  // namespace brannoc::serial
