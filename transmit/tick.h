// One tick of a sender: read the settings, build the message, write it to the port, and say what
// happened.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/serial/serial_api.h"
#include "platform/sysutils.h"
#include "transmit/line_settings.h"
#include "transmit/line_values.h"
#include "transmit/messages.h"
#include "transmit/outcome.h"
#include "transmit/port_output.h"
#include "transmit/sender_port.h"
#include "transmit/template/fault.h"
#include "transmit/template/message_template.h"

namespace brannoc {

// Where a tick reads the operator's settings, afresh at each call: the window's controls, or the
// command line's options.
class SendSettings {
 public:
  virtual ~SendSettings() = default;
  virtual std::string PortText() const = 0;
  virtual std::string BaudText() const = 0;
  virtual std::string FrameText() const = 0;
  virtual int FormatIndex() const = 0;
  // The file chosen for "Special"; asked only when that format is chosen.
  virtual std::string FileName() const = 0;
  // A template that makes each tick's message in place of the format item; none by default.
  virtual const tpl::MessageTemplate* Template() const { return nullptr; }
  // The fault to put into the template's messages (every Nth wrong or cut short); none by default.
  virtual tpl::Fault TemplateFault() const { return {}; }
  // How the port is driven; the window's way (PortControls' defaults) unless overridden.
  virtual PortControls Controls() const { return {}; }

  // No settings of its own: equal settings are those of equal derived values.
  bool operator==(const SendSettings&) const = default;
};

// What a sender keeps from one tick to the next. Owned by whoever sends: the window, a line of
// the command line.
struct SenderState {
  bool sending = false;  // while false, a tick does nothing
  MessageBuffer buffer;
  std::uint64_t prepared = 0;  // ticks prepared so far: a template's tick number is this, from 1
};

// A tick whose settings are converted and whose message is built, ready for the port. It holds its
// own copy of the message, so the next tick may refill the buffer while this one goes out.
struct PreparedTick {
  LineSettings line;
  // Where line.portName leads, when the line resolved it once; nullopt: resolved by the tick.
  std::optional<serial::PortMapping> mapping;
  PortControls controls;
  std::string message;
  std::chrono::system_clock::time_point startedAt;
  std::string note;  // for the outcome: a template's message cut to the buffer, say
};

// The first half of a tick, on the thread that owns `state`: while sending, reads the settings in
// the order port, baud, frame, format (and the file name under "Special"), converts them and fills
// the buffer, from the template when the settings have one. Gives the prepared tick, or the
// outcome that ends the tick here (not sending, file unreadable). Throws EConvertError for a bad
// baud text or frame code; then nothing is built.
std::variant<PreparedTick, TickOutcome> PrepareTick(const SendSettings& settings,
                                                    SenderState& state);

// The first half of a tick of a line whose settings are values converted once (the command
// line's): as PrepareTick of texts, with nothing to convert and nothing thrown.
std::variant<PreparedTick, TickOutcome> PrepareTick(const LineValues& values, SenderState& state);

// The first half of a tick that sends `message` as it is, such as a recorded message replayed:
// builds nothing; the prepared tick owns `message`, of any length. Raises nothing.
std::variant<PreparedTick, TickOutcome> PrepareTick(const LineValues& values, SenderState& state,
                                                    std::string message);

// The second half, on any thread: writes the prepared message through `port` (which holds the
// port between ticks when the tick's controls say so) and gives the outcome. Raises nothing.
TickOutcome TransmitTick(const PreparedTick& tick, SenderPort& port, WriteAbort* abort = nullptr);
// The same through a port of its own, opened and closed within the tick.
TickOutcome TransmitTick(const PreparedTick& tick, serial::SerialApi& api,
                         WriteAbort* abort = nullptr);

// Both halves on the calling thread. Throws EConvertError as PrepareTick does.
TickOutcome RunTick(const SendSettings& settings, SenderState& state, SenderPort& port,
                    WriteAbort* abort = nullptr);
TickOutcome RunTick(const SendSettings& settings, SenderState& state, serial::SerialApi& api,
                    WriteAbort* abort = nullptr);

// Both halves of a tick of a line's values, and of one that sends `message` as it is. Raise
// nothing.
TickOutcome RunTick(const LineValues& values, SenderState& state, SenderPort& port,
                    WriteAbort* abort = nullptr);
TickOutcome RunTick(const LineValues& values, SenderState& state, serial::SerialApi& api,
                    WriteAbort* abort = nullptr);
TickOutcome RunTick(const LineValues& values, SenderState& state, std::string message,
                    SenderPort& port, WriteAbort* abort = nullptr);

// The outcome of a tick that a conversion error ended, for showing beside the error's display.
TickOutcome ConversionFailure(const EConvertError& error);

// The outcome of a tick that fell due while the previous one was still going out.
TickOutcome SkippedTick(const LineSettings& line = {});

}  // namespace brannoc
