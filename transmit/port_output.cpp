#include "transmit/port_output.h"

namespace brannoc {

using namespace serial;
using Clock = std::chrono::steady_clock;

void EditLineSettings(DCB& dcb, const LineSettings& line) {
  SetDcbField(dcb, dcb_bit::fBinary, 1);
  SetDcbField(dcb, dcb_bit::fParity, 1);  // also when the parity is none
  SetDcbField(dcb, dcb_bit::fOutxCtsFlow, 0);
  SetDcbField(dcb, dcb_bit::fOutxDsrFlow, 0);
  SetDcbField(dcb, dcb_bit::fDtrControl, DTR_CONTROL_ENABLE, 2);
  SetDcbField(dcb, dcb_bit::fDsrSensitivity, 0);
  SetDcbField(dcb, dcb_bit::fTXContinueOnXoff, 1);
  SetDcbField(dcb, dcb_bit::fOutX, 0);
  SetDcbField(dcb, dcb_bit::fInX, 0);
  SetDcbField(dcb, dcb_bit::fRtsControl, RTS_CONTROL_ENABLE, 2);
  SetDcbField(dcb, dcb_bit::fAbortOnError, 0);
  dcb.BaudRate = static_cast<DWORD>(line.baudRate);
  dcb.ByteSize = static_cast<BYTE>(line.dataBits);
  dcb.Parity = line.parity;
  dcb.StopBits = ONESTOPBIT;
}

void WriteAbort::Abort() {
  const std::lock_guard lock(mutex_);
  aborted_ = true;
  if (api_) api_->PurgeComm(port_, PURGE_TXABORT | PURGE_TXCLEAR);
}

bool WriteAbort::Aborted() const {
  const std::lock_guard lock(mutex_);
  return aborted_;
}

bool WriteAbort::Enter(SerialApi& api, HANDLE port) {
  const std::lock_guard lock(mutex_);
  if (aborted_) return false;
  api_ = &api;
  port_ = port;
  return true;
}

void WriteAbort::Leave() {
  const std::lock_guard lock(mutex_);
  api_ = nullptr;
  port_ = INVALID_HANDLE_VALUE;
}

namespace {

// Everything between the open and the close; fills `result` up to the call that failed.
void ConfigureAndWrite(SerialApi& api, HANDLE port, const LineSettings& line,
                       std::string_view message, PortWrite& result) {
  const auto fail = [&](SerialCall call) {
    result.failedCall = call;
    result.error = api.GetLastError();
  };
  DCB dcb{};
  if (!api.GetCommState(port, &dcb)) return fail(SerialCall::GetCommState);
  EditLineSettings(dcb, line);
  if (!api.SetCommState(port, &dcb)) return fail(SerialCall::SetCommState);

  COMMTIMEOUTS timeouts = WriteTimeouts(line, message.size());
  api.SetCommTimeouts(port, &timeouts);
  api.SetupComm(port, InputQueueSize, OutputQueueSize);

  DWORD written = 0;
  const BOOL wrote =
      api.WriteFile(port, message.data(), static_cast<DWORD>(message.size()), &written, nullptr);
  result.written = written;
  if (!wrote) return fail(SerialCall::WriteFile);
  if (written < message.size()) {
    // The write time-out passed: on Windows that is a successful write of fewer bytes.
    result.failedCall = SerialCall::WriteFile;
    result.error = {ERROR_TIMEOUT, "the write time-out passed", {}};
    return;
  }
  if (!api.FlushFileBuffers(port)) return fail(SerialCall::FlushFileBuffers);
}

}  // namespace

PortWrite WriteToPort(const LineSettings& line, std::string_view message, SerialApi& api,
                      WriteAbort* abort) {
  PortWrite result;
  const auto started = Clock::now();
  const HANDLE port = api.CreateFileA(line.portName.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, OPEN_EXISTING, 0, 0);
  if (port == INVALID_HANDLE_VALUE) {
    result.failedCall = SerialCall::CreateFileA;
    result.error = api.GetLastError();
  } else if (abort && !abort->Enter(api, port)) {
    result.failedCall = SerialCall::WriteFile;
    result.error = {ERROR_OPERATION_ABORTED, "the program is closing", {}};
    api.CloseHandle(port);
  } else {
    result.note = api.OpenNote(port);
    ConfigureAndWrite(api, port, line, message, result);
    if (result.failedCall == SerialCall::WriteFile ||
        result.failedCall == SerialCall::FlushFileBuffers) {
      // What the far end did not take must not trickle out after we are gone.
      api.PurgeComm(port, PURGE_TXCLEAR);
    }
    if (abort) abort->Leave();
    api.CloseHandle(port);
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  return result;
}

}  // namespace brannoc
