// The serial backend on Linux: a port handle is the file descriptor of the terminal device.
#include "platform/serial/serial_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>

#include "platform/errno_text.h"
#include "platform/ports/lock_file.h"
#include "platform/ports/port_holder.h"
#include "platform/serial/line_owner.h"
#include "platform/serial/port_names.h"
#include "platform/serial/serial_api.h"
#include "platform/serial/serial_posix_line.h"
#include "platform/serial/wire_frame.h"

namespace brannoc::serial {
namespace {

using Clock = std::chrono::steady_clock;

// How the system's errors become the program's: the Win32 code Windows gives for the same
// situation on a COM port, and the kind of failure. One row per errno; any other is Other.
struct ErrnoRow {
  int error;
  DWORD code;
  FailureKind kind;
};

constexpr ErrnoRow kErrnoRows[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND, FailureKind::NotFound},
    {ENOTDIR, ERROR_FILE_NOT_FOUND, FailureKind::NotFound},
    {ELOOP, ERROR_FILE_NOT_FOUND, FailureKind::NotFound},
    {EACCES, ERROR_ACCESS_DENIED, FailureKind::AccessDenied},
    {EPERM, ERROR_ACCESS_DENIED, FailureKind::AccessDenied},
    {EROFS, ERROR_ACCESS_DENIED, FailureKind::AccessDenied},
    // EBUSY: the tty is in exclusive mode (TIOCEXCL); EWOULDBLOCK: another holds its flock.
    {EBUSY, ERROR_SHARING_VIOLATION, FailureKind::Busy},
    {EWOULDBLOCK, ERROR_SHARING_VIOLATION, FailureKind::Busy},
    // ENXIO and ENODEV: the device node is there but no hardware answers behind it (a ttyS
    // without a UART, an adapter pulled out while its node lingers).
    {ENXIO, ERROR_DEVICE_NOT_CONNECTED, FailureKind::Vanished},
    {ENODEV, ERROR_DEVICE_NOT_CONNECTED, FailureKind::Vanished},
    // EIO from a write: the line hung up under us (a pty whose master closed, a USB adapter
    // gone mid-write).
    {EIO, ERROR_IO_DEVICE, FailureKind::Vanished},
    {ENOTTY, ERROR_NOT_SUPPORTED, FailureKind::NotSupported},
    {EINVAL, ERROR_INVALID_PARAMETER, FailureKind::InvalidSetting},
    {EBADF, ERROR_INVALID_HANDLE, FailureKind::Other},
    {EINTR, ERROR_OPERATION_ABORTED, FailureKind::Aborted},
};

SerialFailure Failure(FailureKind kind, DWORD code, std::string text, std::string advice = {}) {
  return {kind, code, std::move(text), std::move(advice)};
}

// The failure `error` (an errno value) stands for, in the system's words.
SerialFailure ErrnoFailure(int error = errno, std::string advice = {}) {
  for (const ErrnoRow& row : kErrnoRows)
    if (row.error == error) return Failure(row.kind, row.code, ErrnoText(error), std::move(advice));
  return Failure(FailureKind::Other, ERROR_GEN_FAILURE, ErrnoText(error), std::move(advice));
}

SerialFailure NotOurs() {
  return Failure(FailureKind::Other, ERROR_INVALID_HANDLE, "not a port this program opened");
}

SerialFailure NoArgument(const char* what) {
  return Failure(FailureKind::InvalidSetting, ERROR_INVALID_PARAMETER, what);
}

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
// A pseudo-terminal has no transmitter to drain and may not answer TIOCOUTQ.
bool LacksOutputQueue(int error) {
  return error == ENOTTY || error == EINVAL;
}

int OpenFlags(DWORD desiredAccess) {
  const bool reads = desiredAccess & GENERIC_READ;
  const bool writes = desiredAccess & GENERIC_WRITE;
  const int access = reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
  // O_NONBLOCK so that the open does not wait for carrier detect, and so that a write never
  // blocks the thread beyond its time-out: WriteFile waits in poll(), where it can be ended.
  // O_NOCTTY so that a port never becomes our controlling terminal.
  return access | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
}

// Opens the device at `path`; unless `endsInLink`, only when its last part is still no symbolic
// link (O_NOFOLLOW: ELOOP otherwise), as the caller found with lstat before it.
int OpenDevice(const std::string& path, DWORD desiredAccess, bool endsInLink) {
  const int flags = OpenFlags(desiredAccess) | (endsInLink ? 0 : O_NOFOLLOW);
  int fd;
  do fd = ::open(path.c_str(), flags);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Share mode 0. Both locks are needed: TIOCEXCL keeps out openers that know nothing of flock, but
// root passes it by, so a second opener running as root is kept out only by the flock.
bool TakeExclusive(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  return ::ioctl(fd, TIOCEXCL) == 0 || LacksExclusiveMode(errno);
}

bool ReadLine(int fd, termios2& line) {
  return ::ioctl(fd, TCGETS2, &line) == 0;
}

bool WriteLine(int fd, const termios2& line) {
  return ::ioctl(fd, TCSETS2, &line) == 0;
}

bool ChangeModemLines(int fd, unsigned long request, int lines) {
  if (lines == 0 || ::ioctl(fd, request, &lines) == 0) return true;
  return LacksModemLines(errno);
}

struct ModemRequest {
  unsigned long ioctl;  // TIOCMBIS raises, TIOCMBIC lowers
  int line;             // TIOCM_DTR or TIOCM_RTS
};

// The ioctl that does what EscapeCommFunction's `function` asks of a modem line.
std::optional<ModemRequest> ModemRequestFor(DWORD function) {
  switch (function) {
    case SETDTR:
      return ModemRequest{TIOCMBIS, TIOCM_DTR};
    case CLRDTR:
      return ModemRequest{TIOCMBIC, TIOCM_DTR};
    case SETRTS:
      return ModemRequest{TIOCMBIS, TIOCM_RTS};
    case CLRRTS:
      return ModemRequest{TIOCMBIC, TIOCM_RTS};
    default:
      return std::nullopt;
  }
}

// ENABLE raises a line and DISABLE lowers it. The handshake modes leave it to the driver (RTS
// under CRTSCTS; Linux has no DTR handshake) and RTS toggling has no termios counterpart, so
// those leave the line as it is. A port without modem lines (`hasModemLines` false: a
// pseudo-terminal) is not asked: it would only refuse, which LacksModemLines excuses.
bool SetModemLines(int fd, const DCB& dcb, bool hasModemLines) {
  if (!hasModemLines) return true;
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

// Applies `dcb` on top of `current` and gives the settings the driver then holds, or why it
// refused them; on a rate not taken the port is put back to `current`. The modem lines are set
// where the port has them.
std::variant<termios2, SerialFailure> ApplyLine(int fd, const DCB& dcb, const termios2& current,
                                                bool hasModemLines) {
  const std::optional<termios2> wanted = MakeTermios(dcb, current);
  if (!wanted)
    return Failure(FailureKind::InvalidSetting, ERROR_INVALID_PARAMETER, InexpressibleSetting(dcb));
  if (!WriteLine(fd, *wanted)) return ErrnoFailure();
  // A driver takes TCSETS2 with any rate and quietly sets the nearest it can do (or keeps an old
  // one), so only reading the settings back tells whether the rate was taken.
  termios2 applied{};
  if (!ReadLine(fd, applied)) return ErrnoFailure();
  if (!RateTaken(dcb.BaudRate, OutputRate(applied))) {
    WriteLine(fd, current);
    return Failure(FailureKind::InvalidSetting, ERROR_INVALID_PARAMETER,
                   std::to_string(dcb.BaudRate) + " baud (the driver set " +
                       std::to_string(OutputRate(applied)) + ")");
  }
  if (!SetModemLines(fd, dcb, hasModemLines)) return ErrnoFailure();
  return applied;
}

// Whether `device` is the far end of a pseudo-terminal: Linux numbers those devices under the
// majors of Unix 98 pty slaves (136 to 143) or of the old BSD ones (3).
bool PseudoTerminal(const struct stat& device) {
  if (!S_ISCHR(device.st_mode)) return false;
  const unsigned int number = major(device.st_rdev);
  return (number >= 136 && number <= 143) || number == 3;
}

// How a ReadFile waits, from COMMTIMEOUTS' read fields.
struct ReadLimits {
  bool returnAtOnce = false;  // with what is there, maybe nothing
  bool anyBytes = false;      // returns as soon as some bytes are there
  std::optional<Clock::duration> total;
  std::optional<Clock::duration> interval;  // between two bytes
};

ReadLimits ReadLimitsOf(const COMMTIMEOUTS& t, DWORD bytes) {
  using std::chrono::milliseconds;
  ReadLimits limits;
  if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
      t.ReadTotalTimeoutConstant == 0) {
    limits.returnAtOnce = true;
    return limits;
  }
  if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
      t.ReadTotalTimeoutConstant > 0 && t.ReadTotalTimeoutConstant < MAXDWORD) {
    limits.anyBytes = true;
    limits.total = milliseconds(t.ReadTotalTimeoutConstant);
    return limits;
  }
  if (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0)
    limits.total = milliseconds(std::uint64_t{t.ReadTotalTimeoutMultiplier} * bytes +
                                t.ReadTotalTimeoutConstant);
  if (t.ReadIntervalTimeout != 0) limits.interval = milliseconds(t.ReadIntervalTimeout);
  return limits;
}

// How long a write may take, from COMMTIMEOUTS' write fields: none when both are 0.
std::optional<Clock::duration> WriteAllowance(const COMMTIMEOUTS& timeouts, DWORD bytes) {
  if (timeouts.WriteTotalTimeoutConstant == 0 && timeouts.WriteTotalTimeoutMultiplier == 0)
    return std::nullopt;
  return std::chrono::milliseconds(std::uint64_t{timeouts.WriteTotalTimeoutMultiplier} * bytes +
                                   timeouts.WriteTotalTimeoutConstant);
}

// One open port: its descriptor, its lock file and what the calls on it left behind.
struct Port {
  int fd = -1;
  ports::LockFile lock;
  std::optional<termios2> lastRead;  // lets SetCommState start from what GetCommState just read
  // Whether lastRead is what SetCommState has just read back, so that a GetCommState asking for
  // that read-back right after costs no second read.
  bool readBack = false;
  // A pseudo-terminal's far end: no wire, no frame (CarriesFrames), no modem lines to set.
  bool pseudoTerminal = false;
  // A terminal the program made itself (AdoptTerminal): its settings are kept here, never set.
  std::optional<DCB> adoptedSettings;
  COMMTIMEOUTS timeouts{};
  std::optional<Clock::time_point> writeDeadline;  // of the last WriteFile, for FlushFileBuffers

  // PurgeComm's wake-up for a thread waiting on this port. The eventfd is made only when a wait
  // begins, so a write that the driver takes at once costs no extra system calls.
  std::mutex abortMutex;
  bool abortRequested = false;
  int abortEvent = -1;

  ~Port() {
    if (abortEvent >= 0) ::close(abortEvent);
  }
};

enum class Wait { Ready, TimedOut, Aborted, Failed };

// Waits until `events` are ready on the port, PurgeComm(PURGE_TXABORT) is called on it, or
// `deadline` passes; with `events` 0 it only sleeps until then (ended early by an abort).
Wait WaitOn(Port& port, short events, std::optional<Clock::time_point> deadline) {
  {
    const std::lock_guard lock(port.abortMutex);
    if (port.abortRequested) return Wait::Aborted;
    if (port.abortEvent < 0) port.abortEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (port.abortEvent < 0) return Wait::Failed;
  }
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return Wait::TimedOut;
      timeout = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
    }
    pollfd fds[2] = {{port.abortEvent, POLLIN, 0}, {port.fd, events, 0}};
    const int ready = ::poll(fds, events ? 2 : 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Wait::Failed;
    if (fds[0].revents & POLLIN) return Wait::Aborted;
    if (events && fds[1].revents) return Wait::Ready;  // POLLERR/POLLHUP: the call will tell
    if (ready == 0) return Wait::TimedOut;
  }
}

SerialFailure WaitFailure(Wait wait) {
  switch (wait) {
    case Wait::TimedOut:
      return Failure(FailureKind::TimedOut, ERROR_TIMEOUT, "the write time-out passed");
    case Wait::Aborted:
      return Failure(FailureKind::Aborted, ERROR_OPERATION_ABORTED,
                     "the call was ended by PurgeComm");
    default:
      return ErrnoFailure();
  }
}

// The ports this backend has open. A handle is valid from the CreateFileA that gave it to its
// CloseHandle, so no call acts on a descriptor that is not a port of ours (CloseHandle(0) must
// not close stdin).
class OpenPorts {
 public:
  std::shared_ptr<Port> Add(int fd, ports::LockFile lockFile) {
    auto port = std::make_shared<Port>();
    port->fd = fd;
    port->lock = std::move(lockFile);
    const std::lock_guard lock(mutex_);
    ports_[fd] = port;
    return port;
  }
  std::shared_ptr<Port> Remove(HANDLE handle) {
    const std::lock_guard lock(mutex_);
    const auto found = Lookup(handle);
    if (found == ports_.end()) return nullptr;
    auto port = found->second;
    ports_.erase(found);
    return port;
  }
  // The port behind `handle`, if it is one of ours. Shared, so that a PurgeComm from another
  // thread never outlives the record it wakes.
  std::shared_ptr<Port> Find(HANDLE handle) const {
    const std::lock_guard lock(mutex_);
    const auto found = Lookup(handle);
    return found == ports_.end() ? nullptr : found->second;
  }

 private:
  using Map = std::unordered_map<int, std::shared_ptr<Port>>;
  Map::const_iterator Lookup(HANDLE handle) const {
    if (handle < 0 || handle > INT_MAX) return ports_.end();
    return ports_.find(static_cast<int>(handle));
  }

  mutable std::mutex mutex_;
  Map ports_;
};

class PosixSerialApi : public SerialApi {
 public:
  explicit PosixSerialApi(std::string lockFolder) : lockFolder_(std::move(lockFolder)) {}

  // Takes the port only when every convention other programs use says it is free: the lock file
  // in the lock folder, then the flock and TIOCEXCL, all held until CloseHandle.
  OpenResult CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode, void*, DWORD,
                         DWORD, HANDLE) override {
    OpenResult open;
    const auto path = fileName ? PortDevicePath(fileName) : std::nullopt;
    if (!path) {
      open.result = Failure(FailureKind::NotFound, ERROR_FILE_NOT_FOUND,
                            "no device is mapped to this port name");
      return open;
    }
    // A device that is not there needs no lock, and its lock would tell the operator nothing.
    // One look at the name serves the lock's name, the open and the virtual-line check below;
    // only a name that is a symbolic link needs a second, at what it leads to.
    struct stat device {};
    if (::lstat(path->c_str(), &device) != 0) {
      open.result = ErrnoFailure();
      return open;
    }
    const bool endsInLink = S_ISLNK(device.st_mode);
    if (endsInLink && ::stat(path->c_str(), &device) != 0) {
      open.result = ErrnoFailure();
      return open;
    }
    ports::LockFile lock;
    if (shareMode == 0) {
      open.result = TakeLockFile(*path, endsInLink, lock, open.note);
      if (!open.result) return open;
    }
    // A name that has become a link since the look fails here with ELOOP (no such device), rather
    // than open what the lock was not taken for.
    const int fd = OpenDevice(*path, desiredAccess, endsInLink);
    if (fd < 0) {
      open.result = OpenFailure(*path, errno);
      return open;
    }
    // Before anything is set or written: the name of a virtual line that has ended may lead into
    // a stranger's terminal. Only a link can be such a name, and the open above made sure that a
    // name that was none still is none.
    if (auto refusal = endsInLink ? StaleLineRefusal(*path, fd) : std::nullopt) {
      ::close(fd);
      // Access denied: the terminal is not ours to use; the advice is what the operator reads.
      open.result = Failure(FailureKind::AccessDenied, ERROR_ACCESS_DENIED,
                            "the virtual line has ended", *refusal);
      return open;
    }
    if (shareMode == 0 && !TakeExclusive(fd)) {
      const int error = errno;
      ::close(fd);
      open.result = OpenFailure(*path, error);
      return open;
    }
    ports_.Add(fd, std::move(lock))->pseudoTerminal = PseudoTerminal(device);
    open.handle = fd;
    return open;
  }

  OpenResult AdoptTerminal(int descriptor) override {
    OpenResult open;
    if (descriptor < 0 || !::isatty(descriptor)) {
      open.result = Failure(FailureKind::NotSupported, ERROR_NOT_SUPPORTED, "no terminal to adopt");
      return open;
    }
    const auto port = ports_.Add(descriptor, {});
    port->pseudoTerminal = true;
    termios2 line{};
    if (!ReadLine(descriptor, line)) {
      ports_.Remove(descriptor);
      ::close(descriptor);
      open.result = ErrnoFailure();
      return open;
    }
    port->adoptedSettings = DcbFromTermios(line);
    open.handle = descriptor;
    return open;
  }

  SerialResult GetCommState(HANDLE file, DCB* dcb) override {
    const auto port = ports_.Find(file);
    if (!port) return NotOurs();
    termios2 line{};
    if (!dcb) return NoArgument("no DCB given");
    if (port->adoptedSettings) {
      *dcb = *port->adoptedSettings;
      return {};
    }
    if (port->readBack && port->lastRead) {
      line = *port->lastRead;
    } else if (!ReadLine(port->fd, line)) {
      return ErrnoFailure();
    }
    port->readBack = false;
    port->lastRead = line;
    *dcb = DcbFromTermios(line);
    return {};
  }

  SerialResult SetCommState(HANDLE file, DCB* dcb) override {
    const auto port = ports_.Find(file);
    if (!port) return NotOurs();
    if (!dcb) return NoArgument("no DCB given");
    if (port->adoptedSettings) {
      port->adoptedSettings = *dcb;
      return {};
    }
    termios2 current{};
    if (port->lastRead) {
      current = *port->lastRead;
    } else if (!ReadLine(port->fd, current)) {
      return ErrnoFailure();
    }
    auto applied = ApplyLine(port->fd, *dcb, current, !port->pseudoTerminal);
    if (auto* refused = std::get_if<SerialFailure>(&applied)) return std::move(*refused);
    port->lastRead = std::get<termios2>(applied);
    port->readBack = true;
    return {};
  }

  // The read fields bound ReadFile; the write fields WriteFile and FlushFileBuffers.
  SerialResult SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) override {
    const auto port = ports_.Find(file);
    if (!port) return NotOurs();
    if (!timeouts) return NoArgument("no time-outs given");
    port->timeouts = *timeouts;
    return {};
  }

  // Linux sizes a terminal's queues itself.
  SerialResult SetupComm(HANDLE file, DWORD, DWORD) override {
    if (!ports_.Find(file)) return NotOurs();
    return {};
  }

  SerialResult WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                         void*) override {
    DWORD written = 0;
    SerialResult result = Write(file, static_cast<const char*>(buffer), bytesToWrite, written);
    if (bytesWritten) *bytesWritten = written;
    return result;
  }

  SerialResult ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
                        void*) override {
    DWORD read = 0;
    SerialResult result = Read(file, static_cast<char*>(buffer), bytesToRead, read);
    if (bytesRead) *bytesRead = read;
    return result;
  }

  SerialResult FlushFileBuffers(HANDLE file) override {
    const auto port = ports_.Find(file);
    if (!port) return NotOurs();
    for (;;) {
      int queued = 0;
      if (::ioctl(port->fd, TIOCOUTQ, &queued) != 0) {
        if (!LacksOutputQueue(errno)) return ErrnoFailure();
        queued = 0;
      }
      if (queued == 0) break;
      // Sleep about as long as the queued bytes take at the current rate, so a slow line is not
      // asked many times a millisecond.
      const auto rate = std::max<DWORD>(port->lastRead ? OutputRate(*port->lastRead) : 0, 50);
      const ByteFrame frame =
          port->lastRead ? ByteFrameOf(DcbFromTermios(*port->lastRead)) : ByteFrame{};
      const auto onWire = WireTime(frame, rate, static_cast<std::uint64_t>(queued));
      auto until = Clock::now() + std::clamp<Clock::duration>(onWire, std::chrono::milliseconds(1),
                                                              std::chrono::milliseconds(100));
      if (port->writeDeadline) until = std::min(until, *port->writeDeadline);
      const Wait wait = WaitOn(*port, 0, until);
      if (wait == Wait::Aborted || wait == Wait::Failed) return WaitFailure(wait);
      if (port->writeDeadline && Clock::now() >= *port->writeDeadline)
        return WaitFailure(Wait::TimedOut);
    }
    // The queue is empty; the transmitter still holds its last character. TCSBRK with a nonzero
    // argument is tcdrain(), which waits for it.
    if (::ioctl(port->fd, TCSBRK, 1) != 0 && !LacksOutputQueue(errno)) return ErrnoFailure();
    return {};
  }

  SerialResult PurgeComm(HANDLE file, DWORD flags) override {
    const auto port = ports_.Find(file);
    if (!port) return NotOurs();
    if (flags & (PURGE_TXABORT | PURGE_RXABORT)) {
      const std::lock_guard lock(port->abortMutex);
      port->abortRequested = true;
      const std::uint64_t one = 1;
      if (port->abortEvent >= 0 && ::write(port->abortEvent, &one, sizeof one) < 0)
        return ErrnoFailure();
    }
    if ((flags & PURGE_TXCLEAR) && ::ioctl(port->fd, TCFLSH, TCOFLUSH) != 0 &&
        !LacksOutputQueue(errno))
      return ErrnoFailure();
    if ((flags & PURGE_RXCLEAR) && ::ioctl(port->fd, TCFLSH, TCIFLUSH) != 0) return ErrnoFailure();
    return {};
  }

  // The modem-control calls. Unlike the DCB's settings, a device without modem lines answers
  // them with its failure (ENOTTY on a pseudo-terminal), so the caller learns the line is not
  // there.
  SerialResult EscapeCommFunction(HANDLE file, DWORD function) override {
    const auto port = ports_.Find(file);
    if (!port) return NotOurs();
    const auto request = ModemRequestFor(function);
    if (!request) return NoArgument("no such modem-control function");
    // A terminal of our own making has no modem lines for its far end to see.
    if (port->adoptedSettings) return {};
    int line = request->line;
    if (::ioctl(port->fd, request->ioctl, &line) != 0) return ErrnoFailure();
    return {};
  }

  SerialResult CloseHandle(HANDLE object) override {
    const auto port = ports_.Remove(object);
    if (!port) return NotOurs();
    // The exclusive flag belongs to the tty, not to this descriptor: a pty slave outlives our
    // close while its master is open and would go on refusing other openers. The flock goes
    // with the close.
    ::ioctl(port->fd, TIOCNXCL);
    // Linux closes the descriptor even when close() reports an error: never retry it.
    const bool closed = ::close(port->fd) == 0;
    const int error = errno;
    port->lock.Release();
    if (!closed) return ErrnoFailure(error);
    return {};
  }

  bool CarriesFrames(HANDLE file) const override {
    const auto port = ports_.Find(file);
    return !port || !port->pseudoTerminal;
  }

  std::optional<DWORD> BytesWaiting(HANDLE file) const override {
    const auto port = ports_.Find(file);
    int waiting = 0;
    if (!port || ::ioctl(port->fd, FIONREAD, &waiting) != 0 || waiting < 0) return std::nullopt;
    return static_cast<DWORD>(waiting);
  }

 private:
  // The lock file of `path`. A lock folder we may not write to is no reason to refuse the port:
  // the flock and TIOCEXCL still keep others out, and the operator is told in `note`.
  // `endsInLink`: whether lstat found `path` to be a symbolic link.
  SerialResult TakeLockFile(const std::string& path, bool endsInLink, ports::LockFile& lock,
                            std::string& note) const {
    lock = ports::LockFile(path, lockFolder_, ports::LockFilePath(path, lockFolder_, endsInLink));
    const ports::LockAttempt& attempt = lock.Attempt();
    switch (attempt.result) {
      case ports::LockAttempt::Result::Taken:
        return {};
      case ports::LockAttempt::Result::NoFolderAccess:
        note =
            ports::LockMessage(path, attempt) + "; ports are taken with flock and TIOCEXCL alone";
        return {};
      case ports::LockAttempt::Result::HeldBy:
      case ports::LockAttempt::Result::Foreign:
        return Failure(FailureKind::Busy, ERROR_SHARING_VIOLATION, "the port's lock file is taken",
                       ports::LockMessage(path, attempt));
      case ports::LockAttempt::Result::Error:
        break;
    }
    return ErrnoFailure(attempt.error, ports::LockMessage(path, attempt));
  }

  // Why opening `path` failed with `error`, naming the holder of a busy port and the group that
  // may open a refused one.
  static SerialFailure OpenFailure(const std::string& path, int error) {
    std::string advice;
    if (error == EBUSY || error == EWOULDBLOCK) {
      advice = ports::BusyMessage(path, ports::FindPortHolders(path));
    } else if (error == EACCES || error == EPERM) {
      if (const auto access = ports::ReadDeviceAccess(path))
        advice = ports::NoPermissionMessage(path, *access);
    }
    return ErrnoFailure(error, std::move(advice));
  }

  SerialResult Write(HANDLE file, const char* data, DWORD count, DWORD& written) {
    const auto port = ports_.Find(file);
    if (!port) return NotOurs();
    if (!data && count > 0) return NoArgument("no buffer given");
    {
      // An abort that came between the open and this write ends it before it starts.
      const std::lock_guard lock(port->abortMutex);
      if (port->abortRequested) return WaitFailure(Wait::Aborted);
    }
    const auto allowance = WriteAllowance(port->timeouts, count);
    port->writeDeadline =
        allowance ? std::optional<Clock::time_point>(Clock::now() + *allowance) : std::nullopt;
    while (written < count) {
      const ssize_t n = ::write(port->fd, data + written, count - written);
      if (n > 0) {
        written += static_cast<DWORD>(n);
        continue;
      }
      // A write that takes nothing sets no errno: whatever errno holds is an older call's.
      if (n == 0)
        return Failure(FailureKind::Vanished, ERROR_GEN_FAILURE,
                       "the device took none of the bytes");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoFailure();
      // The driver's queue is full: wait for room, an abort or the deadline.
      const Wait wait = WaitOn(*port, POLLOUT, port->writeDeadline);
      // As on Windows, a write time-out is no failure: the count tells what went out.
      if (wait == Wait::TimedOut) return {};
      if (wait != Wait::Ready) return WaitFailure(wait);
    }
    return {};
  }

  // Takes what the driver has, and waits in poll() (where PurgeComm can end the wait) for more as
  // the read limits allow; never spins.
  SerialResult Read(HANDLE file, char* data, DWORD count, DWORD& read) {
    const auto port = ports_.Find(file);
    if (!port) return NotOurs();
    if (!data && count > 0) return NoArgument("no buffer given");
    const ReadLimits limits = ReadLimitsOf(port->timeouts, count);
    const auto started = Clock::now();
    const std::optional<Clock::time_point> totalDeadline =
        limits.total ? std::optional(started + *limits.total) : std::nullopt;
    while (read < count) {
      const ssize_t n = ::read(port->fd, data + read, count - read);
      if (n > 0) {
        read += static_cast<DWORD>(n);
        if (limits.anyBytes) break;
        continue;
      }
      // A terminal that hung up reads as the end of a file, at once and ever after.
      if (n == 0) return Failure(FailureKind::Vanished, ERROR_IO_DEVICE, "the line hung up");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoFailure();
      if (limits.returnAtOnce) break;
      std::optional<Clock::time_point> deadline = totalDeadline;
      if (read > 0 && limits.interval) {
        const auto intervalDeadline = Clock::now() + *limits.interval;
        deadline = deadline ? std::min(*deadline, intervalDeadline) : intervalDeadline;
      }
      const Wait wait = WaitOn(*port, POLLIN, deadline);
      if (wait == Wait::TimedOut) break;  // no failure: the count tells what came
      if (wait != Wait::Ready) return WaitFailure(wait);
    }
    return {};
  }

  OpenPorts ports_;
  // Found once: which folder the system keeps device locks in does not change while we run.
  const std::string lockFolder_;
};

}  // namespace

PortMapping ResolvePortName(std::string_view portName) {
  return MapPortName(portName);
}

std::unique_ptr<SerialApi> MakeSystemSerialApi() {
  return std::make_unique<PosixSerialApi>(ports::DefaultLockFolder());
}

std::unique_ptr<SerialApi> MakePosixSerialApi(std::string lockFolder) {
  return std::make_unique<PosixSerialApi>(std::move(lockFolder));
}

}  // namespace brannoc::serial
