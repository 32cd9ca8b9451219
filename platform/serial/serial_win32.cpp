// The serial backend on Windows: each call goes straight to its kernel32 namesake. Our records
// have Windows' layout, so they are copied across byte for byte; our HANDLE carries the kernel
// handle's bits.
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/serial/port_names.h"
#include "platform/serial/serial_api.h"
#include "platform/win32/text.h"

namespace brannoc::serial {
namespace {
constexpr struct {
  DWORD setRts, clrRts, setDtr, clrDtr;
} kOurEscapeCodes{SETRTS, CLRRTS, SETDTR, CLRDTR};
}  // namespace
}  // namespace brannoc::serial

// windows.h comes after our header on purpose: it #defines INVALID_HANDLE_VALUE, NOPARITY,
// GENERIC_READ and the like, which would otherwise rewrite our own constants of those names. Past
// this point our types are named with their namespace and Windows' with a leading ::.
#include "platform/windows_header.h"

namespace brannoc::serial {
namespace {

constexpr serial::HANDLE kNoPort = -1;  // our INVALID_HANDLE_VALUE, which the macro now hides

static_assert(sizeof(serial::DWORD) == sizeof(::DWORD));
static_assert(sizeof(serial::BOOL) == sizeof(::BOOL));
static_assert(sizeof(serial::HANDLE) == sizeof(::HANDLE));

static_assert(sizeof(serial::DCB) == sizeof(::DCB));
static_assert(offsetof(serial::DCB, DCBlength) == offsetof(::DCB, DCBlength));
static_assert(offsetof(serial::DCB, BaudRate) == offsetof(::DCB, BaudRate));
static_assert(offsetof(serial::DCB, wReserved) == offsetof(::DCB, wReserved));
static_assert(offsetof(serial::DCB, XonLim) == offsetof(::DCB, XonLim));
static_assert(offsetof(serial::DCB, XoffLim) == offsetof(::DCB, XoffLim));
static_assert(offsetof(serial::DCB, ByteSize) == offsetof(::DCB, ByteSize));
static_assert(offsetof(serial::DCB, Parity) == offsetof(::DCB, Parity));
static_assert(offsetof(serial::DCB, StopBits) == offsetof(::DCB, StopBits));
static_assert(offsetof(serial::DCB, XonChar) == offsetof(::DCB, XonChar));
static_assert(offsetof(serial::DCB, XoffChar) == offsetof(::DCB, XoffChar));
static_assert(offsetof(serial::DCB, ErrorChar) == offsetof(::DCB, ErrorChar));
static_assert(offsetof(serial::DCB, EofChar) == offsetof(::DCB, EofChar));
static_assert(offsetof(serial::DCB, EvtChar) == offsetof(::DCB, EvtChar));
static_assert(offsetof(serial::DCB, wReserved1) == offsetof(::DCB, wReserved1));

// The bit fields cannot be named by offsetof; this checks that each one of Windows' bit fields
// lands on the bit of our flag word that we read and write for it.
constexpr serial::DWORD FlagWordOf(const ::DCB& dcb) {
  return std::bit_cast<serial::DCB>(dcb).Flags;
}

constexpr bool FlagBitsMatch() {
  ::DCB dcb{};
  dcb.fBinary = 1;
  dcb.fParity = 1;
  dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
  dcb.fRtsControl = RTS_CONTROL_TOGGLE;
  dcb.fAbortOnError = 1;
  dcb.fDummy2 = 1;
  return FlagWordOf(dcb) ==
         ((1u << dcb_bit::fBinary) | (1u << dcb_bit::fParity) | (2u << dcb_bit::fDtrControl) |
          (3u << dcb_bit::fRtsControl) | (1u << dcb_bit::fAbortOnError) | (1u << dcb_bit::fDummy2));
}
static_assert(FlagBitsMatch(), "Windows' DCB bit fields must match our flag bit positions");

// Windows' codes are macros of the same names, so ours are taken before windows.h hides them.
static_assert(kOurEscapeCodes.setRts == SETRTS && kOurEscapeCodes.clrRts == CLRRTS &&
                  kOurEscapeCodes.setDtr == SETDTR && kOurEscapeCodes.clrDtr == CLRDTR,
              "EscapeCommFunction's codes must be Windows' own");

static_assert(sizeof(serial::COMMTIMEOUTS) == sizeof(::COMMTIMEOUTS));
static_assert(offsetof(serial::COMMTIMEOUTS, ReadIntervalTimeout) ==
              offsetof(::COMMTIMEOUTS, ReadIntervalTimeout));
static_assert(offsetof(serial::COMMTIMEOUTS, WriteTotalTimeoutConstant) ==
              offsetof(::COMMTIMEOUTS, WriteTotalTimeoutConstant));

::HANDLE ToKernel(serial::HANDLE handle) {
  return reinterpret_cast<::HANDLE>(handle);
}

serial::HANDLE FromKernel(::HANDLE handle) {
  // Spelled out: in this namespace the INVALID_HANDLE_VALUE macro would cast to our HANDLE.
  if (handle == reinterpret_cast<::HANDLE>(::LONG_PTR{-1})) return kNoPort;
  return reinterpret_cast<serial::HANDLE>(handle);
}

template <typename To, typename From>
To CopyRecord(const From& from) {
  static_assert(sizeof(To) == sizeof(From));
  To to;
  std::memcpy(&to, &from, sizeof to);
  return to;
}

// Where in the call sequence a failure came, for the one code whose meaning depends on it.
enum class Step { Open, Transfer, Other };  // Transfer: a read, write or drain

// One Win32 code and the kind of failure it stands for.
struct CodeRow {
  ::DWORD code;
  FailureKind kind;
};

constexpr CodeRow kCodeRows[] = {
    {ERROR_FILE_NOT_FOUND, FailureKind::NotFound},
    {ERROR_PATH_NOT_FOUND, FailureKind::NotFound},
    {ERROR_SHARING_VIOLATION, FailureKind::Busy},
    // A device that stopped answering or was pulled out.
    {ERROR_GEN_FAILURE, FailureKind::Vanished},
    {ERROR_BAD_COMMAND, FailureKind::Vanished},
    {ERROR_IO_DEVICE, FailureKind::Vanished},
    {ERROR_DEVICE_NOT_CONNECTED, FailureKind::Vanished},
    {ERROR_OPERATION_ABORTED, FailureKind::Aborted},
    {ERROR_TIMEOUT, FailureKind::TimedOut},
    // GetCommState on a handle that is no communications device. ERROR_INVALID_FUNCTION is left
    // Other: Wine answers a COM port with no device behind it so, at the open or at GetCommState,
    // where Windows says the file is not found; that port failed, whatever its handle is.
    {ERROR_INVALID_HANDLE, FailureKind::NotSupported},
    {ERROR_NOT_SUPPORTED, FailureKind::NotSupported},
    {ERROR_INVALID_PARAMETER, FailureKind::InvalidSetting},
};

// The kind of failure `code` stands for at `step`. Windows answers a second opener of a COM port
// with access denied, and fails the writes to a USB adapter pulled out the same way.
FailureKind KindOf(::DWORD code, Step step) {
  if (code == ERROR_ACCESS_DENIED) {
    if (step == Step::Open) return FailureKind::Busy;
    if (step == Step::Transfer) return FailureKind::Vanished;
    return FailureKind::AccessDenied;
  }
  for (const CodeRow& row : kCodeRows)
    if (row.code == code) return row.kind;
  return FailureKind::Other;
}

// The system's words for `code` in UTF-8, through the wide call as every text here; without the
// line break and full stop they end with.
std::string SystemText(::DWORD code) {
  ::LPWSTR buffer = nullptr;
  const ::DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<::LPWSTR>(&buffer), 0, nullptr);
  std::wstring_view text(buffer, buffer ? length : 0);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L'.'))
    text.remove_suffix(1);
  std::string words = text.empty() ? "error " + std::to_string(code) : win32::Utf8(text);
  if (buffer) ::LocalFree(buffer);
  return words;
}

// The calling thread's last error, read at once after the call that failed.
serial::SerialFailure LastFailure(Step step) {
  const ::DWORD code = ::GetLastError();
  return {KindOf(code, step), code, SystemText(code), {}};
}

serial::SerialResult Checked(::BOOL ok, Step step = Step::Other) {
  if (ok) return {};
  return LastFailure(step);
}

class Win32Serial : public SerialApi {
 public:
  // The name goes to the wide call: our texts are UTF-8, the A calls' the ANSI code page.
  OpenResult CreateFileA(const char* fileName, serial::DWORD desiredAccess, serial::DWORD shareMode,
                         void* securityAttributes, serial::DWORD creationDisposition,
                         serial::DWORD flagsAndAttributes, serial::HANDLE templateFile) override {
    const std::wstring name = win32::Wide(fileName ? fileName : "");
    OpenResult open;
    open.handle =
        FromKernel(::CreateFileW(name.c_str(), desiredAccess, shareMode,
                                 static_cast<::LPSECURITY_ATTRIBUTES>(securityAttributes),
                                 creationDisposition, flagsAndAttributes, ToKernel(templateFile)));
    if (open.handle == kNoPort) open.result = LastFailure(Step::Open);
    return open;
  }

  serial::SerialResult GetCommState(serial::HANDLE file, serial::DCB* dcb) override {
    ::DCB kernelDcb = CopyRecord<::DCB>(*dcb);
    serial::SerialResult result = Checked(::GetCommState(ToKernel(file), &kernelDcb));
    *dcb = CopyRecord<serial::DCB>(kernelDcb);
    return result;
  }

  serial::SerialResult SetCommState(serial::HANDLE file, serial::DCB* dcb) override {
    ::DCB kernelDcb = CopyRecord<::DCB>(*dcb);
    return Checked(::SetCommState(ToKernel(file), &kernelDcb));
  }

  serial::SerialResult SetCommTimeouts(serial::HANDLE file,
                                       serial::COMMTIMEOUTS* timeouts) override {
    ::COMMTIMEOUTS kernelTimeouts = CopyRecord<::COMMTIMEOUTS>(*timeouts);
    return Checked(::SetCommTimeouts(ToKernel(file), &kernelTimeouts));
  }

  serial::SerialResult SetupComm(serial::HANDLE file, serial::DWORD inQueue,
                                 serial::DWORD outQueue) override {
    return Checked(::SetupComm(ToKernel(file), inQueue, outQueue));
  }

  serial::SerialResult WriteFile(serial::HANDLE file, const void* buffer,
                                 serial::DWORD bytesToWrite, serial::DWORD* bytesWritten,
                                 void* overlapped) override {
    ::DWORD written = 0;
    serial::SerialResult result =
        Checked(::WriteFile(ToKernel(file), buffer, bytesToWrite, &written,
                            static_cast<::LPOVERLAPPED>(overlapped)),
                Step::Transfer);
    if (bytesWritten != nullptr) *bytesWritten = written;
    return result;
  }

  // A synchronous read: COMMTIMEOUTS' read fields, set by the caller, bound its wait.
  serial::SerialResult ReadFile(serial::HANDLE file, void* buffer, serial::DWORD bytesToRead,
                                serial::DWORD* bytesRead, void* overlapped) override {
    ::DWORD read = 0;
    serial::SerialResult result = Checked(::ReadFile(ToKernel(file), buffer, bytesToRead, &read,
                                                     static_cast<::LPOVERLAPPED>(overlapped)),
                                          Step::Transfer);
    if (bytesRead != nullptr) *bytesRead = read;
    return result;
  }

  serial::SerialResult FlushFileBuffers(serial::HANDLE file) override {
    return Checked(::FlushFileBuffers(ToKernel(file)), Step::Transfer);
  }

  // PURGE_TXABORT and PURGE_RXABORT end overlapped I/O only; a synchronous WriteFile or ReadFile
  // on another thread is ended by cancelling that thread's I/O, which CancelIoEx does for every
  // thread's I/O on the handle.
  serial::SerialResult PurgeComm(serial::HANDLE file, serial::DWORD flags) override {
    if (flags & (0x0001 /* PURGE_TXABORT */ | 0x0002 /* PURGE_RXABORT */))
      ::CancelIoEx(ToKernel(file), nullptr);
    return Checked(::PurgeComm(ToKernel(file), flags));
  }

  serial::SerialResult EscapeCommFunction(serial::HANDLE file, serial::DWORD function) override {
    return Checked(::EscapeCommFunction(ToKernel(file), function));
  }

  serial::SerialResult CloseHandle(serial::HANDLE object) override {
    return Checked(::CloseHandle(ToKernel(object)));
  }

  // ClearCommError also clears the line's error flags, which would otherwise hold up the next
  // read or write after a framing or overrun error.
  std::optional<serial::DWORD> BytesWaiting(serial::HANDLE file) const override {
    ::DWORD errors = 0;
    ::COMSTAT status{};
    if (!::ClearCommError(ToKernel(file), &errors, &status)) return std::nullopt;
    return static_cast<serial::DWORD>(status.cbInQue);
  }
};

}  // namespace

std::unique_ptr<SerialApi> MakeSystemSerialApi() {
  return std::make_unique<Win32Serial>();
}

}  // namespace brannoc::serial
