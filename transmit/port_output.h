// Writes a message once to a serial port: open, set the line up, write, wait for it to leave,
// close; and those steps one by one, for a port held open across ticks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/serial/serial_api.h"
#include "transmit/line_settings.h"
#include "transmit/outcome.h"

namespace brannoc {

inline constexpr serial::DWORD InputQueueSize = 1024;
inline constexpr serial::DWORD OutputQueueSize = 256;

// How a sender drives its port beyond the line settings. The defaults are the window's: the port
// opened and closed at every tick, DTR and RTS raised, the message in one write.
struct PortControls {
  bool hold = false;      // the port kept open and set up from one tick to the next
  bool dtrRaised = true;  // false: DTR held low for as long as the port is open
  bool rtsRaised = true;  // false: RTS held low likewise
  // When set, the message goes out a byte at a time, each drained before at least this much
  // time passes and the next one starts.
  std::optional<std::chrono::microseconds> byteGap;

  bool operator==(const PortControls&) const = default;
};

// Edits the settings read from the port: the baud rate and the frame (data bits, parity, stop
// bits); binary, parity checking, DTR and RTS raised (or held low when `controls` says so), output
// continuing after XOFF; no flow control of any kind, no DSR sensitivity and no abort on error.
// Every other field keeps the value that was read.
void EditLineSettings(serial::DCB& dcb, const LineSettings& line,
                      const PortControls& controls = {});

// Lets another thread end the write of a tick in flight: the port is purged, the write returns
// and the port is closed. Once ended, every later write through this token gives up at once.
// Made for reads (SenderPort::Read), it ends a read in wait instead, and every later read returns
// at once with nothing.
class WriteAbort {
 public:
  enum class Ends { Writes, Reads };
  explicit WriteAbort(Ends ends = Ends::Writes) : ends_(ends) {}

  // Ends the write in flight, if any, and the ones after it.
  void Abort();
  bool Aborted() const;
  // Waits `time` (a gap between paced bytes); false, at once, when the token is or gets ended.
  bool Pause(std::chrono::microseconds time);

  // For WriteToPort and SenderPort::Read: the port now being written or read; false when the
  // token was already ended (the caller then closes the port at once, or reads nothing).
  bool Enter(serial::SerialApi& api, serial::HANDLE port);
  // For WriteToPort, before it closes the port; for SenderPort::Read, once the read returned.
  void Leave();

 private:
  const Ends ends_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;  // wakes a Pause
  bool aborted_ = false;
  serial::SerialApi* api_ = nullptr;
  serial::HANDLE port_ = serial::INVALID_HANDLE_VALUE;
};

// Why a write that was ended before it began was not made: the program is closing.
serial::SerialFailure ProgramClosing();

// What one write to the port came to.
struct PortWrite {
  SerialCall failedCall = SerialCall::None;  // None: every byte went out
  serial::SerialFailure error;
  std::size_t written = 0;
  // From before the open (or, on a port held open, before the write) to the last byte drained, or
  // to the failure.
  std::chrono::microseconds elapsed{0};
  std::string note;  // what the open met that the operator is to be told of (OpenResult::note)
  std::optional<ModemLinesRefused> modemLinesRefused;
  // The frame a port without a wire (a pseudo-terminal) kept in place of the one asked, which
  // stands as asked there; nullopt when the port took the frame.
  std::optional<Frame> frameKept;
  // Set when this write opened a held port again after a failure had closed it: that failure.
  std::optional<PortFailure> reopenedAfter;
  // The far end's bytes found waiting while the write went on (asked before it, between paced
  // bytes and after the drain, where the system can tell): the most found, and when they were
  // first all there. A line that reads them next knows they arrived by then.
  struct InputSeen {
    std::chrono::steady_clock::time_point at;
    serial::DWORD bytes = 0;
  };
  std::optional<InputSeen> inputSeen;
};

// The steps of a write, each adding its failure to `result` and returning whether to go on.

// Opens `line.portName` exclusively (share mode 0) and lowers at once the modem lines `controls`
// holds low, so that they are down as early as a program can have them down; a line that cannot
// be lowered goes to result.modemLinesRefused and is no failure. INVALID_HANDLE_VALUE when the
// port does not open.
serial::HANDLE OpenPort(serial::SerialApi& api, const LineSettings& line,
                        const PortControls& controls, PortWrite& result);
// GetCommState, EditLineSettings, SetCommState, then GetCommState again to see the frame taken:
// a frame the driver kept on a line with a wire fails as SetCommState with ERROR_INVALID_PARAMETER
// and "7E1 (the driver set 8N1)", as a rate not taken does; on a port that carries no frames
// (SerialApi::CarriesFrames) it is no failure and goes to result.frameKept.
bool SetUpPort(serial::SerialApi& api, serial::HANDLE port, const LineSettings& line,
               const PortControls& controls, PortWrite& result);
// The time-outs and queue sizes, then the message: in one synchronous write bounded by
// WriteTimeouts and drained within the same bound, or, with a byte gap, a byte at a time, each
// written and drained, with the gap after each but the last and the bound grown by the gaps. A
// gap is cut short by `abort`.
bool WriteMessage(serial::SerialApi& api, serial::HANDLE port, const LineSettings& line,
                  const PortControls& controls, std::string_view message, WriteAbort* abort,
                  PortWrite& result);
// Closes the port, discarding first what a failed or timed-out write left queued, so that it does
// not trickle out after we are gone.
void ClosePort(serial::SerialApi& api, serial::HANDLE port, const PortWrite& result);

// Opens `line.portName` exclusively, sets it up with `line` and `controls`, writes `message` with
// WriteMessage and closes the port. On a time-out or an abort the output still queued is
// discarded. Once opened, the port is closed on every path. `controls.hold` is not looked at.
// Raises nothing.
PortWrite WriteToPort(const LineSettings& line, std::string_view message, serial::SerialApi& api,
                      WriteAbort* abort = nullptr, const PortControls& controls = {});

}  // namespace brannoc
