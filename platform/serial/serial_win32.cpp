// The serial backend on Windows: each call goes straight to its kernel32 namesake. Our records
// have Windows' layout, so they are copied across byte for byte; our HANDLE carries the kernel
// handle's bits.
#include <bit>
#include <cstddef>
#include <cstring>

#include "platform/serial/port_names.h"
#include "platform/serial/serial_api.h"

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

class Win32Serial : public SerialApi {
 public:
  serial::HANDLE CreateFileA(const char* fileName, serial::DWORD desiredAccess,
                             serial::DWORD shareMode, void* securityAttributes,
                             serial::DWORD creationDisposition, serial::DWORD flagsAndAttributes,
                             serial::HANDLE templateFile) override {
    return FromKernel(::CreateFileA(fileName, desiredAccess, shareMode,
                                    static_cast<::LPSECURITY_ATTRIBUTES>(securityAttributes),
                                    creationDisposition, flagsAndAttributes,
                                    ToKernel(templateFile)));
  }

  serial::BOOL GetCommState(serial::HANDLE file, serial::DCB* dcb) override {
    ::DCB kernelDcb = CopyRecord<::DCB>(*dcb);
    const ::BOOL ok = ::GetCommState(ToKernel(file), &kernelDcb);
    *dcb = CopyRecord<serial::DCB>(kernelDcb);
    return ok;
  }

  serial::BOOL SetCommState(serial::HANDLE file, serial::DCB* dcb) override {
    ::DCB kernelDcb = CopyRecord<::DCB>(*dcb);
    return ::SetCommState(ToKernel(file), &kernelDcb);
  }

  serial::BOOL SetCommTimeouts(serial::HANDLE file, serial::COMMTIMEOUTS* timeouts) override {
    ::COMMTIMEOUTS kernelTimeouts = CopyRecord<::COMMTIMEOUTS>(*timeouts);
    return ::SetCommTimeouts(ToKernel(file), &kernelTimeouts);
  }

  serial::BOOL SetupComm(serial::HANDLE file, serial::DWORD inQueue,
                         serial::DWORD outQueue) override {
    return ::SetupComm(ToKernel(file), inQueue, outQueue);
  }

  serial::BOOL WriteFile(serial::HANDLE file, const void* buffer, serial::DWORD bytesToWrite,
                         serial::DWORD* bytesWritten, void* overlapped) override {
    ::DWORD written = 0;
    const ::BOOL ok = ::WriteFile(ToKernel(file), buffer, bytesToWrite, &written,
                                  static_cast<::LPOVERLAPPED>(overlapped));
    if (bytesWritten != nullptr) *bytesWritten = written;
    return ok;
  }

  // A synchronous read: COMMTIMEOUTS' read fields, set by the caller, bound its wait.
  serial::BOOL ReadFile(serial::HANDLE file, void* buffer, serial::DWORD bytesToRead,
                        serial::DWORD* bytesRead, void* overlapped) override {
    ::DWORD read = 0;
    const ::BOOL ok = ::ReadFile(ToKernel(file), buffer, bytesToRead, &read,
                                 static_cast<::LPOVERLAPPED>(overlapped));
    if (bytesRead != nullptr) *bytesRead = read;
    return ok;
  }

  serial::BOOL FlushFileBuffers(serial::HANDLE file) override {
    return ::FlushFileBuffers(ToKernel(file));
  }

  // PURGE_TXABORT and PURGE_RXABORT end overlapped I/O only; a synchronous WriteFile or ReadFile
  // on another thread is ended by cancelling that thread's I/O, which CancelIoEx does for every
  // thread's I/O on the handle.
  serial::BOOL PurgeComm(serial::HANDLE file, serial::DWORD flags) override {
    if (flags & (0x0001 /* PURGE_TXABORT */ | 0x0002 /* PURGE_RXABORT */))
      ::CancelIoEx(ToKernel(file), nullptr);
    return ::PurgeComm(ToKernel(file), flags);
  }

  serial::BOOL EscapeCommFunction(serial::HANDLE file, serial::DWORD function) override {
    return ::EscapeCommFunction(ToKernel(file), function);
  }

  serial::BOOL CloseHandle(serial::HANDLE object) override {
    return ::CloseHandle(ToKernel(object));
  }

  // FormatMessageA gives the system's words for the code, ending in a line break we drop.
  serial::SystemError GetLastError() const override {
    const ::DWORD code = ::GetLastError();
    char text[512] = {};
    ::DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, text, sizeof text, nullptr);
    while (length > 0 &&
           (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == '.'))
      --length;
    return {code, std::string(text, length), {}};
  }
};

}  // namespace

bool AccessDeniedMeansInUse() {
  return true;
}

SerialApi& SystemSerialApi() {
  static Win32Serial api;
  return api;
}

}  // namespace brannoc::serial
