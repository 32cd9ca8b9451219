// The monitor's reader loop: reads a line, cuts what arrives into messages and shows each one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cli/monitor/namer.h"
#include "cli/monitor/splitter.h"
#include "cli/monitor/stats.h"
#include "transmit/template/message_template.h"

namespace brannoc::monitor {

// Where the running status line goes (text output only; JSON output has none).
enum class StatusMode {
  Off,
  // Rewritten in place, for a terminal: drawn at the start and after every message, without a
  // line end until the monitor ends; cleared with "\r" and ESC [K before each block.
  InPlace,
  // Printed as a line of its own every statusInterval (at least 100 ms), and once more at the end.
  Periodic,
};

struct MonitorOptions {
  SplitterOptions splitter;
  // The known messages to name what arrives after, and how far a changed copy may differ.
  std::vector<NamedMessage> references;
  std::size_t maxEdits = kDefaultMaxEdits;
  // One JSON object per line (FormatJson) instead of blocks (FormatBlock).
  bool json = false;
  std::size_t bytesPerRow = 16;
  StatusMode status = StatusMode::Off;
  std::chrono::milliseconds statusInterval = std::chrono::seconds(1);
  std::size_t periodWindow = kDefaultPeriodWindow;
  // Every byte read, as read, goes to this file too; it is created or emptied first.
  std::optional<std::filesystem::path> rawFile;
  // A capture of the run goes to this file, created or emptied first: `captureHeader` as its first
  // line, then every message's FormatJson line as it is shown, whatever `json` says.
  std::optional<std::filesystem::path> captureFile;
  std::string captureHeader;
  // Each message is checked against this template's shape and checksums, and counted good or bad.
  std::optional<tpl::MessageTemplate> messageTemplate;
};

enum class MonitorEnd {
  // `stop` was set.
  Stopped,
  // A read found the end of the input (a pipe or file closed).
  EndOfInput,
  // Reading failed, or the line hung up (a USB adapter pulled out).
  LineFailed,
  // The raw file could not be created or written.
  RawFileFailed,
  // The capture file could not be created or written.
  CaptureFileFailed,
  // `out` stopped taking what was written (a closed pipe, a full disk).
  OutputFailed,
};

struct MonitorResult {
  MonitorEnd end = MonitorEnd::Stopped;
  // What failed, for LineFailed and the two files' failures; empty otherwise.
  std::string error;
  // For OutputFailed: the system's error number of the write that failed (EPIPE, ENOSPC), or EIO
  // when the system told none.
  int outputError = 0;
};

// What one wait for the line's bytes came to.
struct LineRead {
  enum class Outcome {
    Data,        // `size` bytes were read
    Nothing,     // the wait passed with nothing
    EndOfInput,  // the input has ended (a pipe or file closed)
    Failed,      // reading failed, or the line hung up: `error` says why
  };
  Outcome outcome = Outcome::Nothing;
  std::size_t size = 0;
  std::string error;  // "cannot read the line: Input/output error"

  static LineRead Bytes(std::size_t size) { return {Outcome::Data, size, {}}; }
  static LineRead Ended() { return {Outcome::EndOfInput, 0, {}}; }
  static LineRead Failed(std::string error) { return {Outcome::Failed, 0, std::move(error)}; }
};

// Where the monitor's bytes come from: a serial line through the serial backend, or on POSIX
// systems a descriptor (a virtual line's pseudo-terminal, a pipe).
class LineReader {
 public:
  virtual ~LineReader() = default;
  // Waits at most `wait` (0: not at all) for bytes, and returns as soon as any are there with as
  // many as have come, at most `buffer.size()`.
  virtual LineRead Read(std::span<char> buffer, std::chrono::milliseconds wait) = 0;
};

// Reads `line` until `stop` is set, the input ends, the line fails or `out` fails, and writes each
// message to `out` as soon as the quiet gap after it has passed, flushing `out` after each. Each
// wait for bytes lasts at most 100 ms, so `stop` is seen within about that long, and bytes are
// read as soon as they are there, so a sender is never held up by a full line. Once `stop` is set
// it still reads what is already waiting. At every end the message in progress is shown as it
// stands and the status line, if any, is finished.
MonitorResult RunMonitor(LineReader& line, const MonitorOptions& options, std::ostream& out,
                         const std::atomic<bool>& stop);

// POSIX systems only: a reader of the descriptor `fd`, waited for with poll(); a read that finds
// the end (0 bytes) is the end of the input. `fd` stays the caller's, open as long as the reader
// is used; it may be blocking or not.
std::unique_ptr<LineReader> ReadDescriptor(int fd);

// POSIX systems only: RunMonitor on ReadDescriptor(fd).
MonitorResult RunMonitor(int fd, const MonitorOptions& options, std::ostream& out,
                         const std::atomic<bool>& stop);

}  // namespace brannoc::monitor
