/*
 * Runs a tick in two halves: PrepareTick turns settings into a PreparedTick, and TransmitTick
 * writes that to the port and builds the outcome. The first half works on the caller's SenderState
 * (its sending flag, buffer and count), while the second takes no SenderState, so the two can run
 * apart. Transmitted joins them for RunTick and lets an outcome that already ended the tick skip
 * the port. Started, StartedWith and Filled hold the steps the PrepareTick overloads share.
 */
#include "transmit/tick.h"

#include "platform/serial/port_names.h"

namespace brannoc {

namespace {

// Stamps the current time; a caller that already has the tick's start time overwrites it, as
// Filled does.
TickOutcome StartOutcome(TickResult result) {
  TickOutcome outcome;
  outcome.result = result;
  outcome.startedAt = std::chrono::system_clock::now();
  return outcome;
}

// The part of every tick's first half before its message: the start time and the line's
// settings; counts the tick as prepared.
PreparedTick Started(SenderState& state, LineSettings line, const PortControls& controls,
                     std::chrono::system_clock::time_point startedAt) {
  PreparedTick tick;
  tick.startedAt = startedAt;
  tick.line = std::move(line);
  tick.controls = controls;
  // Counted before the message is built, so the first template message sees 1, and a tick that
  // ends on an unreadable file still uses up a number.
  ++state.prepared;
  return tick;
}

// Where a tick's message comes from: a template, or else a format item (a file's name asked only
// for Special).
struct MessageSource {
  // When set, it wins: format and fileName are then not looked at.
  const tpl::MessageTemplate* messageTemplate = nullptr;
  tpl::Fault fault;
  int format = Dravel;
  // A callable rather than a string, so the name is fetched while the message is filled and not
  // before.
  FileNameSource fileName;
};

// The rest of the first half: fills the buffer and copies the message into the tick.
std::variant<PreparedTick, TickOutcome> Filled(PreparedTick tick, SenderState& state,
                                               const MessageSource& source) {
  if (source.messageTemplate) {
    const tpl::Filled filled =
        source.messageTemplate->Fill({state.prepared, tick.startedAt, std::nullopt}, source.fault);
    state.buffer.Assign(filled.bytes);
    if (filled.cut)
      tick.note =
          "the template's message was cut to " + std::to_string(MessageBuffer::Capacity) + " bytes";
    tick.message = std::string(state.buffer.Message());
    return tick;
  }
  const FillResult filled = FillMessage(state.buffer, source.format, source.fileName);
  // The outcome keeps the start time and line of the tick it replaces, so a failed fill is
  // reported with the same settings as a sent one.
  if (!filled.filled) {
    TickOutcome outcome = StartOutcome(TickResult::FileUnreadable);
    outcome.startedAt = tick.startedAt;
    outcome.line = tick.line;
    outcome.detail = filled.file;
    outcome.error.text = filled.reason;
    return outcome;
  }
  tick.message = std::string(state.buffer.Message());
  return tick;
}

// A line's values, ready for the port as they are.
PreparedTick StartedWith(const LineValues& values, SenderState& state) {
  PreparedTick tick =
      Started(state, values.line, values.controls, std::chrono::system_clock::now());
  // Carried along so that TransmitTick need not resolve the port name again.
  tick.mapping = values.mapping;
  return tick;
}

TickOutcome Transmitted(std::variant<PreparedTick, TickOutcome> prepared, SenderPort& port,
                        WriteAbort* abort) {
  // An outcome here means the first half ended the tick, so it is passed on and the port is not
  // touched.
  if (auto* ended = std::get_if<TickOutcome>(&prepared)) return std::move(*ended);
  return TransmitTick(std::get<PreparedTick>(prepared), port, abort);
}

}  // namespace

std::variant<PreparedTick, TickOutcome> PrepareTick(const SendSettings& settings,
                                                    SenderState& state) {
  // Checked first: while not sending, no setting is read, nothing can throw and the count stays
  // put.
  if (!state.sending) return StartOutcome(TickResult::NotSending);
  // The window's controls are read in the order port, baud, frame, and converted at every tick.
  const auto startedAt = std::chrono::system_clock::now();
  // Separate locals fix the reading order; as arguments of one call they could be evaluated in any
  // order.
  const std::string port = settings.PortText();
  const std::string baud = settings.BaudText();
  const std::string frame = settings.FrameText();
  // ParseLineSettings runs before the body of Started, so a conversion error leaves both the count
  // and the buffer as they were.
  PreparedTick tick =
      Started(state, ParseLineSettings(port, baud, frame), settings.Controls(), startedAt);
  return Filled(std::move(tick), state,
                {settings.Template(), settings.TemplateFault(), settings.FormatIndex(),
                 [&settings] { return settings.FileName(); }});
}

std::variant<PreparedTick, TickOutcome> PrepareTick(const LineValues& values, SenderState& state) {
  if (!state.sending) return StartOutcome(TickResult::NotSending);
  // The pointer leads into `values` itself; it is used only until Filled returns, so `values` need
  // not outlive this call.
  return Filled(StartedWith(values, state), state,
                {values.messageTemplate ? &*values.messageTemplate : nullptr, values.fault,
                 values.format, [&values] { return values.file; }});
}

std::variant<PreparedTick, TickOutcome> PrepareTick(const LineValues& values, SenderState& state,
                                                    std::string message) {
  if (!state.sending) return StartOutcome(TickResult::NotSending);
  // A message given as it is counts as prepared too, though state.buffer is left alone.
  PreparedTick tick = StartedWith(values, state);
  tick.message = std::move(message);
  return tick;
}

TickOutcome TransmitTick(const PreparedTick& tick, SenderPort& port, WriteAbort* abort) {
  TickOutcome outcome;
  outcome.startedAt = tick.startedAt;
  outcome.line = tick.line;
  outcome.bytesTotal = tick.message.size();
  // The mapping fills the outcome's device fields; the write below is given the line itself.
  const serial::PortMapping mapping =
      tick.mapping ? *tick.mapping : serial::ResolvePortName(tick.line.portName);
  outcome.device = mapping.device.value_or("");
  outcome.deviceVariable = mapping.variable;
  outcome.deviceFromVariable = mapping.fromVariable;

  const PortWrite write = port.Write(tick.line, tick.controls, tick.message, abort);
  outcome.bytesWritten = write.written;
  outcome.elapsed = write.elapsed;
  outcome.failedCall = write.failedCall;
  outcome.error = write.error;
  outcome.note = tick.note;
  // Notes are joined by "; " only when one is already there: "A" and "B" give "A; B", while an
  // empty note and "B" give "B".
  if (!write.note.empty()) outcome.note += (outcome.note.empty() ? "" : "; ") + write.note;
  if (write.frameKept) {
    // Names the resolved device, or the port name from the settings when none was resolved.
    outcome.note += (outcome.note.empty() ? "" : "; ") +
                    FrameKeptNote(outcome.device.empty() ? tick.line.portName : outcome.device,
                                  tick.line.frame, *write.frameKept);
  }
  if (write.modemLinesRefused) {
    outcome.note += (outcome.note.empty() ? "" : "; ") +
                    ModemLinesNote(outcome.device.empty() ? tick.line.portName : outcome.device,
                                   *write.modemLinesRefused);
  }
  // Recorded apart from the result, so a tick can be Sent and still tell which failure led to the
  // reopening.
  if (write.reopenedAfter)
    outcome.reopenedAfter =
        ClassifyFailure(write.reopenedAfter->call, write.reopenedAfter->error.kind);
  // The failed call alone decides between Sent and a failure; the error's kind only refines which
  // failure it is.
  outcome.result = write.failedCall == SerialCall::None
                       ? TickResult::Sent
                       : ClassifyFailure(write.failedCall, write.error.kind);
  return outcome;
}

TickOutcome TransmitTick(const PreparedTick& tick, serial::SerialApi& api, WriteAbort* abort) {
  SenderPort port(api);
  return TransmitTick(tick, port, abort);
}

TickOutcome RunTick(const SendSettings& settings, SenderState& state, SenderPort& port,
                    WriteAbort* abort) {
  // A conversion error leaves from PrepareTick, before Transmitted is entered, so nothing is
  // written.
  return Transmitted(PrepareTick(settings, state), port, abort);
}

TickOutcome RunTick(const SendSettings& settings, SenderState& state, serial::SerialApi& api,
                    WriteAbort* abort) {
  SenderPort port(api);
  return RunTick(settings, state, port, abort);
}

TickOutcome RunTick(const LineValues& values, SenderState& state, SenderPort& port,
                    WriteAbort* abort) {
  return Transmitted(PrepareTick(values, state), port, abort);
}

TickOutcome RunTick(const LineValues& values, SenderState& state, serial::SerialApi& api,
                    WriteAbort* abort) {
  SenderPort port(api);
  return RunTick(values, state, port, abort);
}

TickOutcome RunTick(const LineValues& values, SenderState& state, std::string message,
                    SenderPort& port, WriteAbort* abort) {
  return Transmitted(PrepareTick(values, state, std::move(message)), port, abort);
}

TickOutcome ConversionFailure(const EConvertError& error) {
  // The exception brings no start time, so the outcome carries the time of this call, and its line
  // stays at the defaults.
  TickOutcome outcome = StartOutcome(TickResult::ConversionError);
  outcome.detail = error.Message();
  return outcome;
}

TickOutcome SkippedTick(const LineSettings& line) {
  // Takes no SenderState, so a skipped tick does not advance the count and leaves no gap in a
  // template's tick numbers.
  TickOutcome outcome = StartOutcome(TickResult::Skipped);
  outcome.line = line;
  return outcome;
}

}  // namespace brannoc
