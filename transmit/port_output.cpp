#include "transmit/port_output.h"

#include "transmit/messages.h"

namespace brannoc {

using namespace serial;

void EditLineSettings(DCB& dcb, std::int32_t baudRate, std::int32_t dataBits, BYTE parity) {
  constexpr DWORD kLowByte = (1u << dcb_bit::fBinary) | (1u << dcb_bit::fParity) |
                             (DTR_CONTROL_ENABLE << dcb_bit::fDtrControl) |
                             (1u << dcb_bit::fTXContinueOnXoff);  // 0x93
  constexpr DWORD kCleared = (1u << dcb_bit::fOutX) | (1u << dcb_bit::fInX) |
                             (3u << dcb_bit::fRtsControl) | (1u << dcb_bit::fAbortOnError);
  constexpr DWORD kSet = RTS_CONTROL_ENABLE << dcb_bit::fRtsControl;
  static_assert(kLowByte == 0x93);

  dcb.BaudRate = static_cast<DWORD>(baudRate);
  dcb.Flags = (dcb.Flags & ~0xFFu & ~kCleared) | kLowByte | kSet;
  dcb.ByteSize = static_cast<BYTE>(dataBits);
  dcb.Parity = parity;
  dcb.StopBits = ONESTOPBIT;
}

namespace {

void ConfigureAndWrite(SerialApi& api, HANDLE port, std::int32_t baudRate, std::int32_t dataBits,
                       BYTE parity) {
  DCB dcb{};
  if (!api.GetCommState(port, &dcb)) return;
  EditLineSettings(dcb, baudRate, dataBits, parity);
  if (!api.SetCommState(port, &dcb)) return;

  COMMTIMEOUTS timeouts{};
  timeouts.ReadTotalTimeoutConstant = ReadTotalTimeoutMs;
  api.SetCommTimeouts(port, &timeouts);
  api.SetupComm(port, InputQueueSize, OutputQueueSize);

  DWORD written = 0;
  api.WriteFile(port, OutputBuffer, static_cast<DWORD>(OutputLength), &written, nullptr);
}

}  // namespace

void WriteToPort(const char* portName, std::int32_t baudRate, std::int32_t dataBits, BYTE parity,
                 SerialApi& api) {
  const HANDLE port =
      api.CreateFileA(portName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0);
  if (port == INVALID_HANDLE_VALUE) return;
  ConfigureAndWrite(api, port, baudRate, dataBits, parity);
  api.CloseHandle(port);
}

}  // namespace brannoc
