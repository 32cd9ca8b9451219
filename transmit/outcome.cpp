/*
 * Turns what happened in one tick into a result, a verdict whether it failed, and words for the
 * operator. A failed serial call and its kind pass through ClassifyFailure to a TickResult. That
 * result then selects a row of one table, for the machine name and the failure flag, and a branch
 * of DescribeResult, for the sentence. The sentences draw on other fields of the outcome, so these
 * must be filled in before Describe is called. Nothing here touches a port or keeps state between
 * calls.
 */
#include "transmit/outcome.h"

#include <cstdio>
#include <iterator>

namespace brannoc {

using namespace serial;

namespace {

struct ResultRow {
  TickResult result;
  std::string_view name;
  bool failure;
};

// `failure` decides what IsFailure answers and so what CountResult adds to the failed count. The
// names are meant for machines, so changing one changes what their readers must match.
constexpr ResultRow kResults[] = {
    {TickResult::Sent, "sent", false},
    {TickResult::NotSending, "not-sending", false},
    {TickResult::Skipped, "skipped", false},
    {TickResult::ConversionError, "conversion-error", true},
    {TickResult::FileUnreadable, "file-unreadable", true},
    {TickResult::NoSuchDevice, "no-such-device", true},
    {TickResult::PermissionDenied, "permission-denied", true},
    {TickResult::PortBusy, "port-busy", true},
    {TickResult::NotASerialPort, "not-a-serial-port", true},
    {TickResult::SettingsRefused, "settings-refused", true},
    {TickResult::FarEndStalled, "far-end-stalled", true},
    {TickResult::DeviceVanished, "device-vanished", true},
    {TickResult::Abandoned, "abandoned", true},
    {TickResult::PortFailed, "port-failed", true},
};
// Compares only the number of rows, and that count rests on PortFailed staying the last
// enumerator. A result added before it stops the build until the table grows too.
static_assert(std::size(kResults) == kTickResultCount, "a row for every result");

// Searches by value, so the rows need not follow the enum's order. The reference points into the
// constant table and stays valid for the whole run.
const ResultRow& RowOf(TickResult result) {
  for (const ResultRow& row : kResults)
    if (row.result == result) return row;
  return kResults[0];
}

// Short times keep one decimal, where it still tells something: 9400 microseconds give "9.4 ms",
// 121400 give "121 ms".
std::string Milliseconds(std::chrono::microseconds time) {
  char text[32];
  const double ms = static_cast<double>(time.count()) / 1000.0;
  std::snprintf(text, sizeof text, ms < 10 ? "%.1f ms" : "%.0f ms", ms);
  return text;
}

std::string Seconds(std::chrono::microseconds time) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(time.count()) / 1e6);
  return text;
}

// The device, or the port name where there is none.
std::string Where(const TickOutcome& o) {
  return o.device.empty() ? o.line.portName : o.device;
}

std::string Progress(const TickOutcome& o) {
  return std::to_string(o.bytesWritten) + " of " + std::to_string(o.bytesTotal) + " bytes sent";
}

// The system's reason goes in parentheses, and an empty reason leaves no empty pair behind.
std::string WithReason(std::string text, const SerialFailure& error) {
  if (!error.text.empty()) text += " (" + error.text + ")";
  return text;
}

// Picks the sentence by what the operator can change. With no device at all, the advice is to set
// the variable or type a path; with a device that is missing, the sentence shows how the port name
// led to it.
std::string DescribeMissingDevice(const TickOutcome& o) {
  // A name counts as a COM name when a variable maps it, whatever its spelling.
  const bool comName = !o.deviceVariable.empty();
  if (o.device.empty()) {
    if (comName)
      return o.line.portName + " names no device: set " + o.deviceVariable +
             " to your device, or type the device's path";
    return o.line.portName + " names no device: type the device's path, such as /dev/ttyUSB0";
  }
  // ClassifyFailure gives NoSuchDevice both for a path that is not there and for one that opens
  // onto nothing; the error's kind still tells them apart.
  const bool noDevice = o.error.kind == FailureKind::Vanished;
  const std::string missing = noDevice ? "which has no device behind it" : "which does not exist";
  if (!comName) return o.device + (noDevice ? " has no device behind it" : " does not exist");
  // The variable is already set here, so it is named as the source of the path; below, where it
  // was not used, the operator is told to set it.
  if (o.deviceFromVariable)
    return o.line.portName + " is " + o.device + " (from " + o.deviceVariable + "), " + missing;
  return o.line.portName + " is " + o.device + ", " + missing + ": set " + o.deviceVariable +
         " to your device";
}

// Why a held port had been closed, after its name: "reopened /dev/ttyACM0, which had vanished".
std::string ClosedBecause(TickResult result) {
  // Each text follows directly on the device's name, so it brings its own comma or space.
  switch (result) {
    case TickResult::DeviceVanished:
      return ", which had vanished";
    case TickResult::FarEndStalled:
      return ", whose far end had stopped taking bytes";
    default:
      return " after a failed tick had closed it";
  }
}

// Declared early because Describe calls it before its definition further down. Both unnamed
// namespaces are one and the same within a source file, so this declaration and that definition
// match.
std::string DescribeResult(const TickOutcome& o);

}  // namespace

bool IsFailure(TickResult result) {
  return RowOf(result).failure;
}

std::string_view ResultName(TickResult result) {
  return RowOf(result).name;
}

std::string_view CallName(SerialCall call) {
  switch (call) {
    case SerialCall::CreateFileA:
      return "CreateFileA";
    case SerialCall::GetCommState:
      return "GetCommState";
    case SerialCall::SetCommState:
      return "SetCommState";
    case SerialCall::WriteFile:
      return "WriteFile";
    case SerialCall::FlushFileBuffers:
      return "FlushFileBuffers";
    // Yields the empty name. With no default label, compilers can warn when a new call is left
    // out.
    case SerialCall::None:
      break;
  }
  return "";
}

// The same kind means different things at different calls: Vanished at the open is a device that
// was never reached, but at a later call it is one that was lost. Kinds without a case of their
// own end in the call's last return.
TickResult ClassifyFailure(SerialCall call, FailureKind kind) {
  switch (call) {
    case SerialCall::CreateFileA:
      if (kind == FailureKind::NotFound || kind == FailureKind::Vanished)
        return TickResult::NoSuchDevice;
      if (kind == FailureKind::Busy) return TickResult::PortBusy;
      if (kind == FailureKind::AccessDenied) return TickResult::PermissionDenied;
      return TickResult::PortFailed;
    case SerialCall::GetCommState:
      if (kind == FailureKind::Vanished) return TickResult::DeviceVanished;
      // A device that opened but cannot report line settings is taken for something other than a
      // serial port.
      if (kind == FailureKind::NotSupported || kind == FailureKind::InvalidSetting)
        return TickResult::NotASerialPort;
      return TickResult::PortFailed;
    case SerialCall::SetCommState:
      if (kind == FailureKind::Vanished) return TickResult::DeviceVanished;
      // Apart from a lost device, every failure to apply the settings counts as a refusal of them,
      // whatever its kind.
      return TickResult::SettingsRefused;
    case SerialCall::WriteFile:
    // The flush shares the write's cases because a message is sent only once its bytes have
    // drained. A time-out in either one is a stalled far end.
    case SerialCall::FlushFileBuffers:
      if (kind == FailureKind::Aborted) return TickResult::Abandoned;
      if (kind == FailureKind::TimedOut) return TickResult::FarEndStalled;
      if (kind == FailureKind::Vanished) return TickResult::DeviceVanished;
      return TickResult::PortFailed;
    case SerialCall::None:
      break;
  }
  return TickResult::PortFailed;
}

std::string Describe(const TickOutcome& o) {
  std::string words = DescribeResult(o);
  // Added whatever this tick's own result was, so a tick that reopened the port and failed again
  // tells both.
  if (o.reopenedAfter) words += "; reopened " + Where(o) + ClosedBecause(*o.reopenedAfter);
  return words;
}

std::string ModemLinesNote(const std::string& device, const ModemLinesRefused& refused) {
  // The last branch names RTS without testing it, so at least one of the two flags must be set for
  // the note to be true.
  const std::string lines = refused.dtr && refused.rts ? "DTR and RTS"
                            : refused.dtr              ? "DTR"
                                                       : "RTS";
  return device + " cannot hold " + lines + " low" +
         (refused.error.text.empty() ? "" : " (" + refused.error.text + ")") +
         ": it may have no modem lines; the messages go out all the same";
}

namespace {

std::string DescribeResult(const TickOutcome& o) {
  switch (o.result) {
    case TickResult::Sent: {
      std::string to = Where(o);
      // The port name is added only where it says something new: "/dev/ttyUSB0 (COM1)" for a
      // mapped name, the bare path when the operator typed the path itself.
      if (!o.device.empty() && o.device != o.line.portName) to += " (" + o.line.portName + ")";
      return "sent " + std::to_string(o.bytesWritten) + " bytes to " + to + ", " +
             std::to_string(o.line.baudRate) + " " + FrameName(o.line) + ", " +
             Milliseconds(o.elapsed) + " on the wire";
    }
    case TickResult::NotSending:
      return "not sending";
    case TickResult::Skipped:
      return "skipped: the previous message was still going out";
    case TickResult::ConversionError:
      // The conversion's message is already a whole sentence and stands alone.
      return o.detail;
    case TickResult::FileUnreadable:
      // An empty `detail` means that there was no file name to try, so the operator is told to
      // choose one and `error` is not used.
      if (o.detail.empty()) return "no file chosen for \"Special\": choose one with Browse";
      return "cannot read the file for \"Special\", " + o.detail + ": " + o.error.text;
    case TickResult::NoSuchDevice:
      return DescribeMissingDevice(o);
    case TickResult::PermissionDenied:
      // Advice, where the system gave any, replaces the sentence entirely, so it has to name the
      // device itself if the operator is to see it.
      if (!o.error.advice.empty()) return o.error.advice;
      return WithReason("no permission on " + Where(o), o.error);
    case TickResult::PortBusy:
      if (!o.error.advice.empty()) return o.error.advice;
      return Where(o) + " is held by another program";
    case TickResult::NotASerialPort:
      return WithReason(Where(o) + " is not a serial port", o.error);
    case TickResult::SettingsRefused:
      return Where(o) + " refused the line settings" +
             (o.error.text.empty() ? std::string() : ": " + o.error.text);
    case TickResult::FarEndStalled:
      // With all bytes taken, the time-out struck while they were draining: for 116 of 116 the
      // port had accepted the message but not passed it on. With fewer, the write itself stalled,
      // and the count shows how far it came.
      if (o.bytesWritten == o.bytesTotal)
        return "the far end took " + std::to_string(o.bytesTotal) +
               " bytes but they did not leave " + Where(o) + " in " + Seconds(o.elapsed);
      return "the far end took " + std::to_string(o.bytesWritten) + " of " +
             std::to_string(o.bytesTotal) + " bytes in " + Seconds(o.elapsed);
    case TickResult::DeviceVanished:
      return Where(o) + " vanished during the write: " + Progress(o);
    case TickResult::Abandoned:
      return "the write to " + Where(o) + " was abandoned: " + Progress(o);
    case TickResult::PortFailed:
      // Relies on `failedCall` being set with the result; left at None, the call's name in the
      // sentence would be empty.
      return WithReason(Where(o) + ": " + std::string(CallName(o.failedCall)) + " failed", o.error);
  }
  return {};
}

}  // namespace

// `asked` and `kept` have the same type, so swapping them compiles and reverses the meaning. The
// text names `kept` first: asked 7E1 and kept 8N1 reads "it keeps 8N1" and then "7E1 stands as
// asked".
std::string FrameKeptNote(const std::string& device, const Frame& asked, const Frame& kept) {
  return device + " is a pseudo-terminal: it carries bytes, not frames (it keeps " +
         FrameName(kept) + "); " + FrameName(asked) + " stands as asked";
}

}  // namespace brannoc
