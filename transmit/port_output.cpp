#include "transmit/port_output.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

namespace brannoc {

using namespace serial;

SerialFailure ProgramClosing() {
  return {FailureKind::Aborted, ERROR_OPERATION_ABORTED, "the program is closing", {}};
}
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
    // A purge that fails leaves the call to its own time-out: nothing more can be done here.
    if (api_)
      static_cast<void>(api_->PurgeComm(
          port_, ends_ == Ends::Reads ? PURGE_RXABORT : PURGE_TXABORT | PURGE_TXCLEAR));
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

// Records that `call` failed with `failure`; false, for the step to return.
bool Fail(SerialCall call, SerialFailure failure, PortWrite& result) {
  result.failedCall = call;
  result.error = std::move(failure);
  return false;
}

// A write whose time-out passed: on Windows that is a successful write of fewer bytes.
bool FailTimedOut(PortWrite& result) {
  return Fail(SerialCall::WriteFile,
              {FailureKind::TimedOut, ERROR_TIMEOUT, "the write time-out passed", {}}, result);
}

// Lowers the modem lines `controls` holds low, noting in `result` those the port has not got.
void LowerModemLines(SerialApi& api, HANDLE port, const PortControls& controls, PortWrite& result) {
  const auto lower = [&](bool raised, DWORD function, bool ModemLinesRefused::*refused) {
    if (raised) return;
    SerialResult lowered = api.EscapeCommFunction(port, function);
    if (lowered) return;
    if (!result.modemLinesRefused)
      result.modemLinesRefused = ModemLinesRefused{{}, {}, std::move(lowered.Failure())};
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
  // As the window always has: a port that takes no time-outs or queue sizes is written all the
  // same, and what it does with the write is reported.
  static_cast<void>(api.SetCommTimeouts(port, &timeouts));
  static_cast<void>(api.SetupComm(port, InputQueueSize, OutputQueueSize));
  DWORD written = 0;
  SerialResult wrote =
      api.WriteFile(port, message.data(), static_cast<DWORD>(message.size()), &written, nullptr);
  result.written = written;
  if (!wrote) return Fail(SerialCall::WriteFile, std::move(wrote.Failure()), result);
  if (written < message.size()) return FailTimedOut(result);
  if (SerialResult drained = api.FlushFileBuffers(port); !drained)
    return Fail(SerialCall::FlushFileBuffers, std::move(drained.Failure()), result);
  return true;
}

// Notes the far end's bytes waiting now, when more are there than before.
void NoteWaitingInput(SerialApi& api, HANDLE port, PortWrite& result) {
  const std::optional<DWORD> waiting = api.BytesWaiting(port);
  if (!waiting || *waiting == 0) return;
  if (!result.inputSeen || *waiting > result.inputSeen->bytes)
    result.inputSeen = PortWrite::InputSeen{Clock::now(), *waiting};
}

// A byte at a time, each drained before the gap, all within the message's bound grown by the
// gaps: each byte's write and drain gets what is left of it.
bool WritePaced(SerialApi& api, HANDLE port, const LineSettings& line, std::string_view message,
                std::chrono::microseconds gap, WriteAbort* abort, PortWrite& result) {
  const auto gaps = gap * static_cast<std::int64_t>(message.empty() ? 0 : message.size() - 1);
  const auto bound =
      std::chrono::milliseconds(WriteTimeouts(line, message.size()).WriteTotalTimeoutConstant);
  const Clock::time_point deadline = Clock::now() + bound + gaps;
  static_cast<void>(api.SetupComm(port, InputQueueSize, OutputQueueSize));
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (i > 0) {
      const bool waited = abort ? abort->Pause(gap) : (std::this_thread::sleep_for(gap), true);
      if (!waited)
        return Fail(SerialCall::WriteFile,
                    {FailureKind::Aborted,
                     ERROR_OPERATION_ABORTED,
                     "the write was ended between two bytes",
                     {}},
                    result);
    }
    COMMTIMEOUTS timeouts = TimeoutsLeaving(line, deadline - Clock::now());
    static_cast<void>(api.SetCommTimeouts(port, &timeouts));
    DWORD written = 0;
    if (SerialResult wrote = api.WriteFile(port, message.data() + i, 1, &written, nullptr); !wrote)
      return Fail(SerialCall::WriteFile, std::move(wrote.Failure()), result);
    if (written < 1) return FailTimedOut(result);
    ++result.written;
    if (SerialResult drained = api.FlushFileBuffers(port); !drained)
      return Fail(SerialCall::FlushFileBuffers, std::move(drained.Failure()), result);
    NoteWaitingInput(api, port, result);
  }
  return true;
}

// Reads the frame back, as the backend reads the rate back: a driver quietly keeps a frame it
// cannot do. On a line with a wire that fails the set-up as a refused setting, with what the driver
// set; a pseudo-terminal carries bytes, not frames, so there the frame stands as asked and what
// the port kept goes to result.frameKept.
bool FrameTaken(SerialApi& api, HANDLE port, const LineSettings& line, PortWrite& result) {
  DCB applied{};
  if (SerialResult read = api.GetCommState(port, &applied); !read)
    return Fail(SerialCall::GetCommState, std::move(read.Failure()), result);
  const Frame set = ByteFrameOf(applied);
  if (set == line.frame) return true;
  if (!api.CarriesFrames(port)) {
    result.frameKept = set;
    return true;
  }
  return Fail(SerialCall::SetCommState,
              {FailureKind::InvalidSetting,
               ERROR_INVALID_PARAMETER,
               FrameName(line.frame) + " (the driver set " + FrameName(set) + ")",
               {}},
              result);
}

}  // namespace

HANDLE OpenPort(SerialApi& api, const LineSettings& line, const PortControls& controls,
                PortWrite& result) {
  OpenResult open = api.CreateFileA(line.portName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, 0);
  if (!open.Opened()) {
    Fail(SerialCall::CreateFileA, std::move(open.result.Failure()), result);
    return INVALID_HANDLE_VALUE;
  }
  const HANDLE port = open.handle;
  result.note = std::move(open.note);
  // Linux raises DTR and RTS inside the open itself; lowering them before anything else keeps the
  // pulse a far end sees as short as a program can make it. It cannot be avoided altogether.
  LowerModemLines(api, port, controls, result);
  return port;
}

bool SetUpPort(SerialApi& api, HANDLE port, const LineSettings& line, const PortControls& controls,
               PortWrite& result) {
  DCB dcb{};
  if (SerialResult read = api.GetCommState(port, &dcb); !read)
    return Fail(SerialCall::GetCommState, std::move(read.Failure()), result);
  EditLineSettings(dcb, line, controls);
  if (SerialResult set = api.SetCommState(port, &dcb); !set)
    return Fail(SerialCall::SetCommState, std::move(set.Failure()), result);
  return FrameTaken(api, port, line, result);
}

bool WriteMessage(SerialApi& api, HANDLE port, const LineSettings& line,
                  const PortControls& controls, std::string_view message, WriteAbort* abort,
                  PortWrite& result) {
  NoteWaitingInput(api, port, result);
  const bool wrote = controls.byteGap
                         ? WritePaced(api, port, line, message, *controls.byteGap, abort, result)
                         : WriteWhole(api, port, line, message, result);
  NoteWaitingInput(api, port, result);
  return wrote;
}

// A purge or close that fails changes nothing for the tick, whose outcome is decided by then.
void ClosePort(SerialApi& api, HANDLE port, const PortWrite& result) {
  if (result.failedCall == SerialCall::WriteFile ||
      result.failedCall == SerialCall::FlushFileBuffers)
    static_cast<void>(api.PurgeComm(port, PURGE_TXCLEAR));
  static_cast<void>(api.CloseHandle(port));
}

PortWrite WriteToPort(const LineSettings& line, std::string_view message, SerialApi& api,
                      WriteAbort* abort, const PortControls& controls) {
  PortWrite result;
  const auto started = Clock::now();
  const HANDLE port = OpenPort(api, line, controls, result);
  if (port == INVALID_HANDLE_VALUE) {
    // nothing to close
  } else if (abort && !abort->Enter(api, port)) {
    Fail(SerialCall::WriteFile, ProgramClosing(), result);
    static_cast<void>(api.CloseHandle(port));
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
