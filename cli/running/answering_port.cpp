#include "cli/running/answering_port.h"

#include <algorithm>
#include <utility>

namespace brannoc::cli {

using Steady = std::chrono::steady_clock;

namespace {

// Whether a failed open or read can never work on this port, however often it is tried: the
// device opened but takes no line settings (a regular file).
bool Hopeless(const PortRead& read) {
  return !read.readError &&
         ClassifyFailure(read.open.failedCall, read.open.error.kind) == TickResult::NotASerialPort;
}

}  // namespace

AnsweringPort::AnsweringPort(const LineValues& values, const std::stop_token& stop,
                             const std::stop_token& abandon, WakeDeadline& wake,
                             EventReport onEvent, serial::SerialApi& api)
    : values_(values),
      wake_(wake),
      onEvent_(std::move(onEvent)),
      port_(api),
      onAbandon_(abandon, [this] { abort_.Abort(); }),
      onStop_(stop, [this] { stopRead_.Abort(); }),
      pause_(stop) {}

AnsweringPort::Arrival AnsweringPort::ReadUntil(Steady::time_point wake, std::string& bytes) {
  const Steady::time_point now = Steady::now();
  const Steady::duration left = std::max<Steady::duration>(wake - now, Steady::duration::zero());
  // A read waits whole milliseconds. Rounded up, a reply due 2.005 ms after its request would
  // leave at 3 ms; so the wait is rounded down, and what is left of a millisecond before a wake-up
  // is slept precisely, with a read that takes only what is there after it.
  const auto wait =
      left >= kLongestWait ? kLongestWait : std::chrono::floor<std::chrono::milliseconds>(left);
  if (wait == std::chrono::milliseconds::zero() && left > Steady::duration::zero()) {
    wake_.By(wake);
    static_cast<void>(pause_.Until(wake));
  }
  bytes.clear();
  wake_.By(Steady::now() + wait);
  const PortRead read = port_.Read(values_.line, values_.controls, wait, bytes, &stopRead_);
  Arrival arrival{.at = Steady::now(), .failed = read.Failed(), .hopeless = {}};
  wake_.Busy();
  if (arrival.failed && Hopeless(read)) {
    arrival.hopeless = HopelessPortWords(read, values_.line.portName);
    return arrival;
  }
  if (arrival.failed) {
    ++readFailures_;
    if (!failing_ && onEvent_)
      onEvent_({LineEvent::Kind::PortFailed, PortFailureWords(read, values_.line.portName)});
    failing_ = true;
    bytes.clear();
    wake_.By(Steady::now() + kReopenPause);
    static_cast<void>(pause_.Until(Steady::now() + kReopenPause));
    wake_.Busy();
    arrival.at = Steady::now();
    return arrival;
  }
  if (failing_ && onEvent_)
    onEvent_({LineEvent::Kind::PortOpenAgain, values_.line.portName + " is open again"});
  failing_ = false;
  everOpened_ = true;
  if (seen_ && !bytes.empty()) {
    // What was waiting during the write arrived by then; bytes beyond those came later.
    if (bytes.size() <= seen_->bytes) arrival.at = std::min(arrival.at, seen_->at);
    seen_->bytes -= static_cast<serial::DWORD>(std::min<std::size_t>(bytes.size(), seen_->bytes));
    if (seen_->bytes == 0) seen_.reset();
  }
  return arrival;
}

PortWrite AnsweringPort::Write(std::string_view reply) {
  PortWrite write = port_.Write(values_.line, values_.controls, reply, &abort_);
  NoteInputSeen();
  return write;
}

TickOutcome AnsweringPort::Tick(SenderState& sender, std::optional<std::string> message) {
  TickOutcome outcome = message ? RunTick(values_, sender, std::move(*message), port_, &abort_)
                                : RunTick(values_, sender, port_, &abort_);
  NoteInputSeen();
  return outcome;
}

void AnsweringPort::NoteInputSeen() {
  // The earliest sighting stands: a later write finds the same bytes still waiting.
  if (const auto& seen = port_.LastInputSeen(); seen && !seen_) seen_ = seen;
}

void AnsweringPort::Close() {
  wake_.Busy();
  port_.Close();
}

std::string PortFailureWords(const PortRead& read, const std::string& portName) {
  const serial::SerialFailure& error = read.readError ? *read.readError : read.open.error;
  return std::string(read.readError ? "reading " : "opening ") + portName +
         " failed: " + error.text + (error.advice.empty() ? "" : " (" + error.advice + ")") +
         "; trying again every " + std::to_string(AnsweringPort::kReopenPause.count()) + " ms";
}

std::string HopelessPortWords(const PortRead& read, const std::string& portName) {
  const serial::SerialFailure& error = read.open.error;
  return portName + " is no serial port: " + error.text +
         (error.advice.empty() ? "" : " (" + error.advice + ")") + "; nothing to answer on";
}

}  // namespace brannoc::cli
