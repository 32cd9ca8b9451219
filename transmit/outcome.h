// What one tick did: the message sent, or why nothing (or not all of it) was.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/serial/serial_api.h"
#include "transmit/line_settings.h"

namespace brannoc {

enum class TickResult {
  Sent,             // the whole message left the port
  NotSending,       // the sending switch is off
  Skipped,          // the previous message was still going out
  ConversionError,  // a setting's text is no number; `detail` holds the conversion's message
  FileUnreadable,   // the file for "Special" could not be read
  NoSuchDevice,     // the port name leads to no device, or to one that is not there
  PermissionDenied,
  PortBusy,         // another program holds the port
  NotASerialPort,   // the device opened but takes no line settings
  SettingsRefused,  // the port refused the line settings; `error.text` says which
  FarEndStalled,    // the write time-out passed before every byte left
  DeviceVanished,   // the device went away during the write
  Abandoned,        // the write was ended from outside (the program closing)
  PortFailed,       // any other failure of a serial call
};

// How many results there are: PortFailed is the last. For tables indexed by result.
inline constexpr std::size_t kTickResultCount =
    static_cast<std::size_t>(TickResult::PortFailed) + 1;

// The serial call a tick stopped at.
enum class SerialCall {
  None,
  CreateFileA,
  GetCommState,
  SetCommState,
  WriteFile,
  FlushFileBuffers
};

// A serial call that failed, and why.
struct PortFailure {
  SerialCall call = SerialCall::None;
  serial::SerialFailure error;
};

// The modem lines asked to be held low that the port could not lower (it has no such line, as a
// pseudo-terminal), and the system's reason. The message goes out all the same.
struct ModemLinesRefused {
  bool dtr = false;
  bool rts = false;
  serial::SerialFailure error;
};

struct TickOutcome {
  TickResult result = TickResult::NotSending;
  std::chrono::system_clock::time_point startedAt;

  LineSettings line;           // the settings as applied (when the texts converted)
  std::string device;          // the device the port name leads to; empty when none
  std::string deviceVariable;  // the variable that maps a "COM" name (BRANNOC_COM1), if any
  bool deviceFromVariable = false;

  std::size_t bytesTotal = 0;    // the message's length
  std::size_t bytesWritten = 0;  // what the port took of it
  // From the open to the last byte drained (Sent), or to the failure.
  std::chrono::microseconds elapsed{0};

  SerialCall failedCall = SerialCall::None;
  // The failing call's reason, or the file's; its advice names who holds a busy port or which
  // group may open a refused one, where the system tells.
  serial::SerialFailure error;
  std::string detail;  // the conversion message, or the unreadable file's name
  std::string note;    // a note for the operator: the cut template, what the port's open met
  // On a held port: this tick opened it again after a tick that failed so had closed it.
  std::optional<TickResult> reopenedAfter;
};

// Whether an outcome counts as a failed tick (not sent, not merely off or skipped).
bool IsFailure(TickResult result);

// Adds one to the counter `result` goes to among `counts.sent`, `counts.skipped` and
// `counts.failed` (IsFailure); not sending goes to none. The one place a result is counted, for
// the status line's totals and a line's counts alike (plain or atomic counters).
template <class Counts>
void CountResult(Counts& counts, TickResult result) {
  if (result == TickResult::Sent) ++counts.sent;
  if (result == TickResult::Skipped) ++counts.skipped;
  if (IsFailure(result)) ++counts.failed;
}

// A short stable name for machines: "sent", "port-busy", ...
std::string_view ResultName(TickResult result);

// The Win32-shaped name of a serial call: "CreateFileA", ...
std::string_view CallName(SerialCall call);

// What a serial call that failed with `kind` comes to: the one place where a failure's kind
// becomes what the operator reads.
TickResult ClassifyFailure(SerialCall call, serial::FailureKind kind);

// The outcome in plain words with the next step where there is one, as the status line and the
// command line show it (without the time): "sent 116 bytes to /dev/ttyUSB0 (COM1), 9600 8N1,
// 121 ms on the wire", "/dev/ttyUSB0 is held by another program"; a tick that opened a held port
// again adds why it had been closed: "; reopened /dev/ttyACM0, which had vanished".
std::string Describe(const TickOutcome& outcome);

// The note for modem lines that `device` could not hold low: "/dev/pts/3 cannot hold DTR low
// (Inappropriate ioctl for device): it may have no modem lines; the messages go out all the same".
std::string ModemLinesNote(const std::string& device, const ModemLinesRefused& refused);

// The note for a port without a wire that kept another frame than the one asked: "/dev/pts/3 is a
// pseudo-terminal: it carries bytes, not frames (it keeps 8N1); 7E1 stands as asked".
std::string FrameKeptNote(const std::string& device, const Frame& asked, const Frame& kept);

}  // namespace brannoc
