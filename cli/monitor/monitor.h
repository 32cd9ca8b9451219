// The monitor's reader loop: reads a line, cuts what arrives into messages and shows each one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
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

// Reads `fd` until `stop` is set, the input ends, the line fails or `out` fails, and writes each
// message to `out` as soon as the quiet gap after it has passed, flushing `out` after each. It
// waits in poll() for at most 100 ms at a time, so `stop` is seen within about that long, and reads
// whenever bytes are waiting, so a sender is never held up by a full line. Once `stop` is set it
// still reads what is already waiting. At every end the message in progress is shown as it stands
// and the status line, if any, is finished. The fd stays open; it may be blocking or not.
MonitorResult RunMonitor(int fd, const MonitorOptions& options, std::ostream& out,
                         const std::atomic<bool>& stop);

}  // namespace brannoc::monitor
