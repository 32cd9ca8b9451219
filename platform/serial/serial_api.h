// The serial-port calls the program makes, shaped like the Win32 communications functions so that
// the same sequence runs on every system: one backend per system (POSIX termios, Win32 kernel32),
// chosen at build time, and a recording fake for tests.
#pragma once

#include <cstdint>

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

struct COMMTIMEOUTS {
  DWORD ReadIntervalTimeout;
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
};

// The seven calls. Each returns as its Win32 namesake does: a handle or INVALID_HANDLE_VALUE,
// nonzero for success and zero for failure.
class SerialApi {
 public:
  virtual ~SerialApi() = default;
  virtual HANDLE CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode,
                             void* securityAttributes, DWORD creationDisposition,
                             DWORD flagsAndAttributes, HANDLE templateFile) = 0;
  virtual BOOL GetCommState(HANDLE file, DCB* dcb) = 0;
  virtual BOOL SetCommState(HANDLE file, DCB* dcb) = 0;
  virtual BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) = 0;
  virtual BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) = 0;
  virtual BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                         void* overlapped) = 0;
  virtual BOOL CloseHandle(HANDLE object) = 0;
};

// The backend of the system the program was built for.
SerialApi& SystemSerialApi();

}  // namespace brannoc::serial
