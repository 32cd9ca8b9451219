/*
 * Writes messages to, and reads bytes from, a serial port that may stay open between calls. A
 * write without hold closes any held port and does a full open and close of its own; a held write
 * or a read reuses the open handle while the line settings and modem lines match, and otherwise
 * opens afresh. A failed held write or read closes the port and is remembered in closedBy_, which
 * the next successful open hands over as reopenedAfter. The port's state has no lock here, so
 * calls must not overlap.
 */
#include "transmit/sender_port.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

namespace brannoc {

using namespace serial;
using Clock = std::chrono::steady_clock;

SenderPort::SenderPort(SerialApi& api) : api_(api) {}

SenderPort::~SenderPort() {
  Close();
}

PortWrite SenderPort::Write(const LineSettings& line, const PortControls& controls,
                            std::string_view message, WriteAbort* abort) {
  PortWrite result;
  if (controls.hold) {
    result = WriteHeld(line, controls, message, abort);
  } else {
    // Ports are opened exclusively, so a handle still held on the same port would make the fresh
    // open fail.
    Close();
    result = WriteToPort(line, message, api_, abort, controls);
  }
  NoteOnce(result);
  lastInputSeen_ = result.inputSeen;
  return result;
}

void SenderPort::Close() {
  if (!Holding()) return;
  // A close that fails leaves nothing to retry: the handle is gone all the same.
  static_cast<void>(api_.CloseHandle(port_));
  port_ = INVALID_HANDLE_VALUE;
}

PortWrite SenderPort::WriteHeld(const LineSettings& line, const PortControls& controls,
                                std::string_view message, WriteAbort* abort) {
  PortWrite result;
  const auto started = Clock::now();
  if (Holding() && !HeldAs(line, controls)) Close();
  if (Holding() || OpenHeld(line, controls, result)) {
    if (abort && !abort->Enter(api_, port_)) {
      result.failedCall = SerialCall::WriteFile;
      result.error = ProgramClosing();
    } else {
      WriteMessage(api_, port_, line, controls, message, abort, result);
      // Comes before the close, so that an abort from another thread cannot purge a handle already
      // closed.
      if (abort) abort->Leave();
    }
    // A port whose write failed may be gone or stuck: it is let go, and taken again next time.
    if (result.failedCall != SerialCall::None) {
      closedBy_ = PortFailure{result.failedCall, result.error};
      ClosePort(api_, port_, result);
      port_ = INVALID_HANDLE_VALUE;
    }
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  return result;
}

PortRead SenderPort::Read(const LineSettings& line, const PortControls& controls,
                          std::chrono::milliseconds wait, std::string& into, WriteAbort* abort) {
  PortRead result;
  if (Holding() && !HeldAs(line, controls)) Close();
  if (!Holding() && !OpenHeld(line, controls, result.open)) return result;
  NoteOnce(result.open);
  if (abort && !abort->Enter(api_, port_)) return result;
  // The wait is signed and may exceed a DWORD: -5 ms becomes 0 here instead of wrapping to a huge
  // time-out.
  COMMTIMEOUTS timeouts =
      AnyBytesReadTimeouts(static_cast<DWORD>(std::clamp<std::int64_t>(wait.count(), 0, MAXDWORD)));
  char buffer[InputQueueSize];
  DWORD read = 0;
  SerialResult done = api_.SetCommTimeouts(port_, &timeouts);
  if (done) done = api_.ReadFile(port_, buffer, sizeof buffer, &read, nullptr);
  if (abort) abort->Leave();
  // A wait the caller ended is no failure of the port, which stays held.
  if (!done && abort && abort->Aborted()) return result;
  if (!done) {
    result.readError = std::move(done.Failure());
    closedBy_ = PortFailure{SerialCall::None, *result.readError};
    PortWrite failed;
    failed.failedCall = SerialCall::WriteFile;  // so that ClosePort discards what is queued
    ClosePort(api_, port_, failed);
    port_ = INVALID_HANDLE_VALUE;
    return result;
  }
  // Appends, so what the caller already had in `into` stays; a wait that ran out adds nothing.
  into.append(buffer, read);
  return result;
}

bool SenderPort::OpenHeld(const LineSettings& line, const PortControls& controls,
                          PortWrite& result) {
  const HANDLE port = OpenPort(api_, line, controls, result);
  if (port == INVALID_HANDLE_VALUE) return false;
  // The members change only once the set-up has succeeded, so a failed attempt leaves nothing held
  // and keeps closedBy_ for the next one.
  if (!SetUpPort(api_, port, line, controls, result)) {
    ClosePort(api_, port, result);
    return false;
  }
  port_ = port;
  heldLine_ = line;
  heldControls_ = controls;
  result.reopenedAfter = std::exchange(closedBy_, std::nullopt);
  return true;
}

// The byte gap is left out because it is applied per write, not set on the port: changing it needs
// no reopening.
bool SenderPort::HeldAs(const LineSettings& line, const PortControls& controls) const {
  return line == heldLine_ && controls.dtrRaised == heldControls_.dtrRaised &&
         controls.rtsRaised == heldControls_.rtsRaised;
}

// Closing or reopening the port does not reset these flags, so each kind of remark gets through
// once, even when a later open meets it again.
void SenderPort::NoteOnce(PortWrite& result) {
  if (!result.note.empty()) {
    if (openNoted_) result.note.clear();
    openNoted_ = true;
  }
  if (result.modemLinesRefused) {
    if (modemLinesNoted_) result.modemLinesRefused.reset();
    modemLinesNoted_ = true;
  }
  // A frame kept by a port without a wire is so at every tick.
  if (result.frameKept && std::exchange(frameNoted_, true)) result.frameKept.reset();
}

}  // namespace brannoc
