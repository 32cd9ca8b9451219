#include "transmit/tick.h"

#include "platform/serial/port_names.h"

namespace brannoc {

namespace {

TickOutcome StartOutcome(TickResult result) {
  TickOutcome outcome;
  outcome.result = result;
  outcome.startedAt = std::chrono::system_clock::now();
  return outcome;
}

// The part of every tick's first half before its message: the start time and the line settings,
// read in the order port, baud, frame and converted; counts the tick as prepared.
PreparedTick PrepareLine(const SendSettings& settings, SenderState& state) {
  PreparedTick tick;
  tick.startedAt = std::chrono::system_clock::now();
  const std::string port = settings.PortText();
  const std::string baud = settings.BaudText();
  const std::string frame = settings.FrameText();
  tick.line = ParseLineSettings(port, baud, frame);
  tick.controls = settings.Controls();
  ++state.prepared;
  return tick;
}

TickOutcome Transmitted(std::variant<PreparedTick, TickOutcome> prepared, SenderPort& port,
                        WriteAbort* abort) {
  if (auto* ended = std::get_if<TickOutcome>(&prepared)) return std::move(*ended);
  return TransmitTick(std::get<PreparedTick>(prepared), port, abort);
}

}  // namespace

std::variant<PreparedTick, TickOutcome> PrepareTick(const SendSettings& settings,
                                                    SenderState& state) {
  if (!state.sending) return StartOutcome(TickResult::NotSending);
  PreparedTick tick = PrepareLine(settings, state);
  if (const tpl::MessageTemplate* message = settings.Template()) {
    const tpl::Filled filled =
        message->Fill({state.prepared, tick.startedAt, std::nullopt}, settings.TemplateFault());
    state.buffer.Assign(filled.bytes);
    if (filled.cut)
      tick.note =
          "the template's message was cut to " + std::to_string(MessageBuffer::Capacity) + " bytes";
    tick.message = std::string(state.buffer.Message());
    return tick;
  }
  const FillResult filled = FillMessage(state.buffer, settings.FormatIndex(),
                                        [&settings] { return settings.FileName(); });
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

std::variant<PreparedTick, TickOutcome> PrepareTick(const SendSettings& settings,
                                                    SenderState& state, std::string message) {
  if (!state.sending) return StartOutcome(TickResult::NotSending);
  PreparedTick tick = PrepareLine(settings, state);
  tick.message = std::move(message);
  return tick;
}

TickOutcome TransmitTick(const PreparedTick& tick, SenderPort& port, WriteAbort* abort) {
  TickOutcome outcome;
  outcome.startedAt = tick.startedAt;
  outcome.line = tick.line;
  outcome.bytesTotal = tick.message.size();
  const serial::PortMapping mapping = serial::ResolvePortName(tick.line.portName);
  outcome.device = mapping.device.value_or("");
  outcome.deviceVariable = mapping.variable;
  outcome.deviceFromVariable = mapping.fromVariable;

  const PortWrite write = port.Write(tick.line, tick.controls, tick.message, abort);
  outcome.bytesWritten = write.written;
  outcome.elapsed = write.elapsed;
  outcome.failedCall = write.failedCall;
  outcome.error = write.error;
  outcome.note = tick.note;
  if (!write.note.empty()) outcome.note += (outcome.note.empty() ? "" : "; ") + write.note;
  if (write.modemLinesRefused) {
    outcome.note += (outcome.note.empty() ? "" : "; ") +
                    ModemLinesNote(outcome.device.empty() ? tick.line.portName : outcome.device,
                                   *write.modemLinesRefused);
  }
  if (write.reopenedAfter)
    outcome.reopenedAfter =
        ClassifyFailure(write.reopenedAfter->call, write.reopenedAfter->error.kind);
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
  return Transmitted(PrepareTick(settings, state), port, abort);
}

TickOutcome RunTick(const SendSettings& settings, SenderState& state, serial::SerialApi& api,
                    WriteAbort* abort) {
  SenderPort port(api);
  return RunTick(settings, state, port, abort);
}

TickOutcome RunTick(const SendSettings& settings, SenderState& state, std::string message,
                    SenderPort& port, WriteAbort* abort) {
  return Transmitted(PrepareTick(settings, state, std::move(message)), port, abort);
}

TickOutcome RunTick(const SendSettings& settings, SenderState& state, std::string message,
                    serial::SerialApi& api, WriteAbort* abort) {
  SenderPort port(api);
  return RunTick(settings, state, std::move(message), port, abort);
}

TickOutcome ConversionFailure(const EConvertError& error) {
  TickOutcome outcome = StartOutcome(TickResult::ConversionError);
  outcome.detail = error.Message();
  return outcome;
}

TickOutcome SkippedTick(const LineSettings& line) {
  TickOutcome outcome = StartOutcome(TickResult::Skipped);
  outcome.line = line;
  return outcome;
}

}  // namespace brannoc
