#include "transmit/port_output.h"

#include <algorithm>
#include <limits>
#include <thread>

namespace brannoc {

using namespace serial;
using Clock = std::chrono::steady_clock;

void EditLineSettings(DCB& dcb, const LineSettings& line, const PortControls& controls) {
  SetDcbField(dcb, dcb_bit::fBinary, 1);
  SetDcbField(dcb, dcb_bit::fParity, 1);  // also when the parity is none
  SetDcbField(dcb, dcb_bit::fOutxCtsFlow, 0);
  SetDcbField(dcb, dcb_bit::fOutxDsrFlow, 0);
  // On Windows the driver sets the lines from these two fields, so a line held low never rises.
  SetDcbField(dcb, dcb_bit::fDtrControl,
              controls.dtrRaised ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE, 2);
  SetDcbField(dcb, dcb_bit::fDsrSensitivity, 0);
  SetDcbField(dcb, dcb_bit::fTXContinueOnXoff, 1);
  SetDcbField(dcb, dcb_bit::fOutX, 0);
  SetDcbField(dcb, dcb_bit::fInX, 0);
  SetDcbField(dcb, dcb_bit::fRtsControl,
              controls.rtsRaised ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE, 2);
  SetDcbField(dcb, dcb_bit::fAbortOnError, 0);
  dcb.BaudRate = static_cast<DWORD>(line.baudRate);
  dcb.ByteSize = static_cast<BYTE>(line.frame.dataBits);
  dcb.Parity = line.frame.parity;
  dcb.StopBits = line.frame.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
}

void WriteAbort::Abort() {
  {
    const std::lock_guard lock(mutex_);
    aborted_ = true;
    if (api_) api_->PurgeComm(port_, PURGE_TXABORT | PURGE_TXCLEAR);
  }
  ended_.notify_all();
}

bool WriteAbort::Pause(std::chrono::microseconds time) {
  std::unique_lock lock(mutex_);
  return !ended_.wait_for(lock, time, [this] { return aborted_; });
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

// Records the failure of `call` with the system's reason; false, for the step to return.
bool Fail(SerialApi& api, SerialCall call, PortWrite& result) {
  result.failedCall = call;
  result.error = api.GetLastError();
  return false;
}

// A write whose time-out passed: on Windows that is a successful write of fewer bytes.
bool FailTimedOut(PortWrite& result) {
  result.failedCall = SerialCall::WriteFile;
  result.error = {ERROR_TIMEOUT, "the write time-out passed", {}};
  return false;
}

// Lowers the modem lines `controls` holds low, noting in `result` those the port has not got.
void LowerModemLines(SerialApi& api, HANDLE port, const PortControls& controls, PortWrite& result) {
  const auto lower = [&](bool raised, DWORD function, bool ModemLinesRefused::*refused) {
    if (raised || api.EscapeCommFunction(port, function)) return;
    if (!result.modemLinesRefused)
      result.modemLinesRefused = ModemLinesRefused{{}, {}, api.GetLastError()};
    result.modemLinesRefused.value().*refused = true;
  };
  lower(controls.dtrRaised, CLRDTR, &ModemLinesRefused::dtr);
  lower(controls.rtsRaised, CLRRTS, &ModemLinesRefused::rts);
}

// The write time-outs that leave `left` for the write and its drain, at least a millisecond (0
// would mean no time-out at all).
COMMTIMEOUTS TimeoutsLeaving(const LineSettings& line, Clock::duration left) {
  COMMTIMEOUTS timeouts = WriteTimeouts(line, 1);
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  timeouts.WriteTotalTimeoutConstant =
      static_cast<DWORD>(std::clamp<std::int64_t>(ms, 1, std::numeric_limits<DWORD>::max()));
  return timeouts;
}

// The whole message in one synchronous write, then drained, both within WriteTimeouts.
bool WriteWhole(SerialApi& api, HANDLE port, const LineSettings& line, std::string_view message,
                PortWrite& result) {
  COMMTIMEOUTS timeouts = WriteTimeouts(line, message.size());
  api.SetCommTimeouts(port, &timeouts);
  api.SetupComm(port, InputQueueSize, OutputQueueSize);
  DWORD written = 0;
  const BOOL wrote =
      api.WriteFile(port, message.data(), static_cast<DWORD>(message.size()), &written, nullptr);
  result.written = written;
  if (!wrote) return Fail(api, SerialCall::WriteFile, result);
  if (written < message.size()) return FailTimedOut(result);
  if (!api.FlushFileBuffers(port)) return Fail(api, SerialCall::FlushFileBuffers, result);
  return true;
}

// A byte at a time, each drained before the gap, all within the message's bound grown by the
// gaps: each byte's write and drain gets what is left of it.
bool WritePaced(SerialApi& api, HANDLE port, const LineSettings& line, std::string_view message,
                std::chrono::microseconds gap, WriteAbort* abort, PortWrite& result) {
  const auto gaps = gap * static_cast<std::int64_t>(message.empty() ? 0 : message.size() - 1);
  const auto bound =
      std::chrono::milliseconds(WriteTimeouts(line, message.size()).WriteTotalTimeoutConstant);
  const Clock::time_point deadline = Clock::now() + bound + gaps;
  api.SetupComm(port, InputQueueSize, OutputQueueSize);
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (i > 0) {
      const bool waited = abort ? abort->Pause(gap) : (std::this_thread::sleep_for(gap), true);
      if (!waited) {
        result.failedCall = SerialCall::WriteFile;
        result.error = {ERROR_OPERATION_ABORTED, "the write was ended between two bytes", {}};
        return false;
      }
    }
    COMMTIMEOUTS timeouts = TimeoutsLeaving(line, deadline - Clock::now());
    api.SetCommTimeouts(port, &timeouts);
    DWORD written = 0;
    if (!api.WriteFile(port, message.data() + i, 1, &written, nullptr))
      return Fail(api, SerialCall::WriteFile, result);
    if (written < 1) return FailTimedOut(result);
    ++result.written;
    if (!api.FlushFileBuffers(port)) return Fail(api, SerialCall::FlushFileBuffers, result);
  }
  return true;
}

// Reads the frame back, as the backend reads the rate back: a driver quietly keeps a frame it
// cannot do. On a line with a wire that fails the set-up as a refused setting, with what the driver
// set; a pseudo-terminal carries bytes, not frames, so there the frame stands as asked and what
// the port kept goes to result.frameKept.
bool FrameTaken(SerialApi& api, HANDLE port, const LineSettings& line, PortWrite& result) {
  DCB applied{};
  if (!api.GetCommState(port, &applied)) return Fail(api, SerialCall::GetCommState, result);
  const Frame set = ByteFrameOf(applied);
  if (set == line.frame) return true;
  if (!api.CarriesFrames(port)) {
    result.frameKept = set;
    return true;
  }
  result.failedCall = SerialCall::SetCommState;
  result.error = {ERROR_INVALID_PARAMETER,
                  FrameName(line.frame) + " (the driver set " + FrameName(set) + ")",
                  {}};
  return false;
}

}  // namespace

HANDLE OpenPort(SerialApi& api, const LineSettings& line, const PortControls& controls,
                PortWrite& result) {
  const HANDLE port = api.CreateFileA(line.portName.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, OPEN_EXISTING, 0, 0);
  if (port == INVALID_HANDLE_VALUE) {
    Fail(api, SerialCall::CreateFileA, result);
    return port;
  }
  result.note = api.OpenNote(port);
  // Linux raises DTR and RTS inside the open itself; lowering them before anything else keeps the
  // pulse a far end sees as short as a program can make it. It cannot be avoided altogether.
  LowerModemLines(api, port, controls, result);
  return port;
}

bool SetUpPort(SerialApi& api, HANDLE port, const LineSettings& line, const PortControls& controls,
               PortWrite& result) {
  DCB dcb{};
  if (!api.GetCommState(port, &dcb)) return Fail(api, SerialCall::GetCommState, result);
  EditLineSettings(dcb, line, controls);
  if (!api.SetCommState(port, &dcb)) return Fail(api, SerialCall::SetCommState, result);
  return FrameTaken(api, port, line, result);
}

bool WriteMessage(SerialApi& api, HANDLE port, const LineSettings& line,
                  const PortControls& controls, std::string_view message, WriteAbort* abort,
                  PortWrite& result) {
  if (controls.byteGap)
    return WritePaced(api, port, line, message, *controls.byteGap, abort, result);
  return WriteWhole(api, port, line, message, result);
}

void ClosePort(SerialApi& api, HANDLE port, const PortWrite& result) {
  if (result.failedCall == SerialCall::WriteFile ||
      result.failedCall == SerialCall::FlushFileBuffers)
    api.PurgeComm(port, PURGE_TXCLEAR);
  api.CloseHandle(port);
}

PortWrite WriteToPort(const LineSettings& line, std::string_view message, SerialApi& api,
                      WriteAbort* abort, const PortControls& controls) {
  PortWrite result;
  const auto started = Clock::now();
  const HANDLE port = OpenPort(api, line, controls, result);
  if (port == INVALID_HANDLE_VALUE) {
    // nothing to close
  } else if (abort && !abort->Enter(api, port)) {
    result.failedCall = SerialCall::WriteFile;
    result.error = {ERROR_OPERATION_ABORTED, "the program is closing", {}};
    api.CloseHandle(port);
  } else {
    if (SetUpPort(api, port, line, controls, result))
      WriteMessage(api, port, line, controls, message, abort, result);
    if (abort) abort->Leave();
    ClosePort(api, port, result);
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  return result;
}

}  // namespace brannoc
