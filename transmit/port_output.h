// Writes a message once to a serial port: open, set the line up, write, wait for it to leave,
// close.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/serial/serial_api.h"
#include "transmit/line_settings.h"
#include "transmit/outcome.h"

namespace brannoc {

inline constexpr serial::DWORD InputQueueSize = 1024;
inline constexpr serial::DWORD OutputQueueSize = 256;

// Edits the settings read from the port: the baud rate, data bits, parity and one stop bit;
// binary, parity checking, DTR and RTS on, output continuing after XOFF; no flow control of any
// kind, no DSR sensitivity and no abort on error. Every other field keeps the value that was read.
void EditLineSettings(serial::DCB& dcb, const LineSettings& line);

// Lets another thread end the write of a tick in flight: the port is purged, the write returns
// and the port is closed. Once ended, every later write through this token gives up at once.
class WriteAbort {
 public:
  // Ends the write in flight, if any, and the ones after it.
  void Abort();
  bool Aborted() const;

  // For WriteToPort: the port now being written; false when the token was already ended (the
  // caller then closes the port at once).
  bool Enter(serial::SerialApi& api, serial::HANDLE port);
  // For WriteToPort, before it closes the port.
  void Leave();

 private:
  mutable std::mutex mutex_;
  bool aborted_ = false;
  serial::SerialApi* api_ = nullptr;
  serial::HANDLE port_ = serial::INVALID_HANDLE_VALUE;
};

// What one write to the port came to.
struct PortWrite {
  SerialCall failedCall = SerialCall::None;  // None: every byte went out
  serial::SystemError error;
  std::size_t written = 0;
  // From before the open to the last byte drained, or to the failure.
  std::chrono::microseconds elapsed{0};
  std::string note;  // what the open met that the operator is to be told of (OpenNote)
};

// Opens `line.portName` exclusively, sets it up with `line`, writes `message` in one synchronous
// write bounded by WriteTimeouts, waits for it to leave the port within the same bound, and closes
// the port. On a time-out or an abort the output still queued is discarded. Once opened, the port
// is closed on every path. Raises nothing.
PortWrite WriteToPort(const LineSettings& line, std::string_view message,
                      serial::SerialApi& api = serial::SystemSerialApi(),
                      WriteAbort* abort = nullptr);

}  // namespace brannoc
