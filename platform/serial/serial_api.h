// The serial-port calls the program makes, shaped like the Win32 communications functions so that
// the same sequence runs on every system: one backend per system (POSIX termios, Win32 kernel32),
// chosen at build time, and a recording fake for tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace brannoc::serial {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using BOOL = int;
// A port handle. On POSIX it holds the file descriptor; on Win32 the kernel handle's bits.
using HANDLE = std::intptr_t;

inline constexpr HANDLE INVALID_HANDLE_VALUE = -1;

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD OPEN_EXISTING = 3;

inline constexpr BYTE NOPARITY = 0;
inline constexpr BYTE ODDPARITY = 1;
inline constexpr BYTE EVENPARITY = 2;
inline constexpr BYTE MARKPARITY = 3;
inline constexpr BYTE SPACEPARITY = 4;

inline constexpr BYTE ONESTOPBIT = 0;
inline constexpr BYTE ONE5STOPBITS = 1;
inline constexpr BYTE TWOSTOPBITS = 2;

// PurgeComm: end the write (or read) in flight at once, and throw away what is still queued for
// output (or what has arrived and was not read yet).
inline constexpr DWORD PURGE_TXABORT = 0x0001;
inline constexpr DWORD PURGE_RXABORT = 0x0002;
inline constexpr DWORD PURGE_TXCLEAR = 0x0004;
inline constexpr DWORD PURGE_RXCLEAR = 0x0008;

// The largest DWORD: in COMMTIMEOUTS' read fields it selects the read modes ReadFile describes.
inline constexpr DWORD MAXDWORD = 0xffffffffu;

// The Win32 error codes a SerialFailure may carry.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_BAD_COMMAND = 22;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_DEVICE = 1117;
inline constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr DWORD ERROR_TIMEOUT = 1460;

// EscapeCommFunction: lower or raise one modem line at once, whatever the DCB said.
inline constexpr DWORD SETRTS = 3;
inline constexpr DWORD CLRRTS = 4;
inline constexpr DWORD SETDTR = 5;
inline constexpr DWORD CLRDTR = 6;

inline constexpr DWORD DTR_CONTROL_DISABLE = 0;
inline constexpr DWORD DTR_CONTROL_ENABLE = 1;
inline constexpr DWORD DTR_CONTROL_HANDSHAKE = 2;
inline constexpr DWORD RTS_CONTROL_DISABLE = 0;
inline constexpr DWORD RTS_CONTROL_ENABLE = 1;
inline constexpr DWORD RTS_CONTROL_HANDSHAKE = 2;
inline constexpr DWORD RTS_CONTROL_TOGGLE = 3;

// Bit positions in DCB::Flags, in the order of the Win32 bit fields.
namespace dcb_bit {
inline constexpr int fBinary = 0;
inline constexpr int fParity = 1;
inline constexpr int fOutxCtsFlow = 2;
inline constexpr int fOutxDsrFlow = 3;
inline constexpr int fDtrControl = 4;  // two bits
inline constexpr int fDsrSensitivity = 6;
inline constexpr int fTXContinueOnXoff = 7;
inline constexpr int fOutX = 8;
inline constexpr int fInX = 9;
inline constexpr int fErrorChar = 10;
inline constexpr int fNull = 11;
inline constexpr int fRtsControl = 12;  // two bits
inline constexpr int fAbortOnError = 14;
inline constexpr int fDummy2 = 15;  // seventeen bits
}  // namespace dcb_bit

// Same layout as the Win32 DCB; the thirteen bit fields are kept together in one flag word.
struct DCB {
  DWORD DCBlength;
  DWORD BaudRate;
  DWORD Flags;
  WORD wReserved;
  WORD XonLim;
  WORD XoffLim;
  BYTE ByteSize;
  BYTE Parity;
  BYTE StopBits;
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  WORD wReserved1;
};
static_assert(sizeof(DCB) == 28, "DCB must keep the Win32 layout");

inline constexpr DWORD DcbField(const DCB& dcb, int bit, int width = 1) {
  return (dcb.Flags >> bit) & ((1u << width) - 1u);
}

// Sets the bit field at `bit` of `width` bits to `value`, as `dcb.fName = value` would.
inline constexpr void SetDcbField(DCB& dcb, int bit, DWORD value, int width = 1) {
  const DWORD mask = ((1u << width) - 1u) << bit;
  dcb.Flags = (dcb.Flags & ~mask) | ((value << bit) & mask);
}

struct COMMTIMEOUTS {
  DWORD ReadIntervalTimeout;
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
};

// The read time-outs of a ReadFile that returns with the first bytes there, or with none after
// `waitMs` milliseconds (0: at once, with what is there); no write time-out.
inline constexpr COMMTIMEOUTS AnyBytesReadTimeouts(DWORD waitMs) {
  if (waitMs >= MAXDWORD) waitMs = MAXDWORD - 1;  // MAXDWORD there would select another mode
  return {MAXDWORD, waitMs > 0 ? MAXDWORD : 0, waitMs, 0, 0};
}

// What kind of failure a serial call met, in the program's own terms: each backend puts its
// system's errors into these, and a tick's result and its words are chosen from the kind alone.
enum class FailureKind {
  NotFound,        // no device by that name
  Busy,            // another program holds the port (its lock file, flock or exclusive mode)
  AccessDenied,    // no permission on the device
  Vanished,        // the device is not (or no longer) behind its name: unplugged, hung up
  TimedOut,        // the write time-out passed
  Aborted,         // ended from outside (PurgeComm, the program closing)
  NotSupported,    // the device lacks what was asked: no line settings, no such modem line
  InvalidSetting,  // the device or driver refused a value (a rate, a frame)
  Other,           // anything else; the text tells
};

// Why a serial call failed.
struct SerialFailure {
  FailureKind kind = FailureKind::Other;
  // The system's own error code as a Win32 code (on other systems the nearest Win32 code of the
  // system's error), for logs; 0 where the program itself failed the call. Decisions go by
  // `kind`.
  DWORD code = ERROR_SUCCESS;
  std::string text;  // the system's words for it, in UTF-8
  // The whole reason in the operator's words, where the system can say more than its error text
  // (who holds a busy port, which group may open it); empty otherwise.
  std::string advice;
};

// What a serial call came to: success, or its failure.
class [[nodiscard]] SerialResult {
 public:
  SerialResult() = default;
  SerialResult(SerialFailure failure) : failure_(std::move(failure)) {}  // NOLINT: implicit

  bool Succeeded() const { return !failure_; }
  explicit operator bool() const { return Succeeded(); }
  // Only when the call failed.
  const SerialFailure& Failure() const { return *failure_; }
  SerialFailure& Failure() { return *failure_; }

 private:
  std::optional<SerialFailure> failure_;
};

// What CreateFileA came to: the port's handle, or why there is none.
struct [[nodiscard]] OpenResult {
  HANDLE handle = INVALID_HANDLE_VALUE;
  // What the open met and the operator is to be told of although nothing failed, such as that
  // lock files cannot be written and ports are taken without them. Every open that meets it says
  // so; telling it once is the caller's. Empty when there is none.
  std::string note;
  SerialResult result;  // the failure when `handle` is INVALID_HANDLE_VALUE

  bool Opened() const { return handle != INVALID_HANDLE_VALUE; }
};

// The serial calls, in the order and with the arguments of their Win32 namesakes; each gives its
// success or its failure as it returns, with no state left behind for a later call to read. A
// write runs until it completes unless SetCommTimeouts gave it a total time-out; when that passes,
// WriteFile succeeds with fewer bytes written than asked, as on Windows. Calls on one handle come
// from one thread, except PurgeComm, which may end another thread's WriteFile or
// FlushFileBuffers on that handle. Every text of the interface is UTF-8.
class SerialApi {
 public:
  virtual ~SerialApi() = default;
  // Opens `fileName` (UTF-8) as a port; with share mode 0 exclusively.
  virtual OpenResult CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode,
                                 void* securityAttributes, DWORD creationDisposition,
                                 DWORD flagsAndAttributes, HANDLE templateFile) = 0;
  virtual SerialResult GetCommState(HANDLE file, DCB* dcb) = 0;
  virtual SerialResult SetCommState(HANDLE file, DCB* dcb) = 0;
  virtual SerialResult SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) = 0;
  virtual SerialResult SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) = 0;
  virtual SerialResult WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite,
                                 DWORD* bytesWritten, void* overlapped) = 0;
  // Reads what has arrived, as COMMTIMEOUTS' read fields say (a read without them, all zero,
  // waits until `bytesToRead` bytes have come):
  //   ReadIntervalTimeout MAXDWORD, the others 0: returns at once with what is there, maybe none;
  //   ReadIntervalTimeout and ReadTotalTimeoutMultiplier MAXDWORD, ReadTotalTimeoutConstant N
  //   (0 < N < MAXDWORD): returns as soon as any byte is there, or with none after N ms;
  //   otherwise: returns after bytesToRead bytes, when ReadTotalTimeoutMultiplier * bytesToRead +
  //   ReadTotalTimeoutConstant ms have passed (both 0: no limit), or when ReadIntervalTimeout ms
  //   (0: no limit) pass between two bytes.
  // A time-out is no failure: `bytesRead` tells what came. PURGE_RXABORT from another thread ends
  // a read that waits (it fails Aborted).
  virtual SerialResult ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
                                void* overlapped) = 0;
  // Waits until every byte written has left the port, within the write time-out SetCommTimeouts
  // gave, counted from the start of the last WriteFile; fails TimedOut when that passes.
  virtual SerialResult FlushFileBuffers(HANDLE file) = 0;
  // PURGE_TXABORT ends a WriteFile or FlushFileBuffers in progress on `file` (it fails Aborted),
  // PURGE_RXABORT a ReadFile; PURGE_TXCLEAR discards the output not yet sent, PURGE_RXCLEAR the
  // input not yet read.
  virtual SerialResult PurgeComm(HANDLE file, DWORD flags) = 0;
  // SETDTR, CLRDTR, SETRTS or CLRRTS: raises or lowers that modem line now. Fails NotSupported
  // on a device that has no such line.
  virtual SerialResult EscapeCommFunction(HANDLE file, DWORD function) = 0;
  virtual SerialResult CloseHandle(HANDLE object) = 0;
  // Whether `file` is a line with a wire whose driver sets the frame it is given (or quietly keeps
  // another). A pseudo-terminal has no wire: it carries bytes, not frames, and keeps whatever
  // frame its termios say. No Win32 namesake.
  virtual bool CarriesFrames(HANDLE file) const {
    static_cast<void>(file);
    return true;
  }
  // How many bytes from the far end are waiting to be read on `file` now (ClearCommError's
  // cbInQue), without reading them; nullopt when the system cannot tell. A line that writes
  // asks it while the write goes on, so that a request that arrived meanwhile is timed when it
  // was there rather than when it is read.
  virtual std::optional<DWORD> BytesWaiting(HANDLE file) const {
    static_cast<void>(file);
    return std::nullopt;
  }
  // Takes `descriptor`, a terminal the program made itself (the near end of a virtual line's
  // pseudo-terminal), as an open port that owns it from now on; CloseHandle closes it. Such a port
  // carries bytes, not frames: its line settings are kept as given and never reach the terminal,
  // whose far end belongs to the software that opened it and sets it up as it likes. No Win32
  // namesake; a backend without terminals fails NotSupported (and closes nothing).
  virtual OpenResult AdoptTerminal(int descriptor) {
    static_cast<void>(descriptor);
    OpenResult open;
    open.result = SerialFailure{FailureKind::NotSupported,
                                ERROR_NOT_SUPPORTED,
                                "this system has no terminals to adopt",
                                {}};
    return open;
  }
};

// The backend of the system the program was built for, made once by the program's entry and
// handed to whatever opens ports.
std::unique_ptr<SerialApi> MakeSystemSerialApi();

}  // namespace brannoc::serial
