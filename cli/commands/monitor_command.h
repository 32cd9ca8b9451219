// brannoc-cli monitor: shows what arrives on a serial line, message by message, named after the
// sample messages. A device is read through the serial backend on every system; a virtual line
// (--virtual, a pseudo-terminal pair) is POSIX only.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "platform/serial/serial_api.h"
#include "transmit/line_settings.h"

namespace brannoc::cli {

// The options of `monitor` as typed.
struct MonitorCommandOptions {
  std::string device;  // empty with --virtual
  bool virtualLine = false;
  std::string baud = kDefaultBaudText;
  std::string frame = kDefaultFrameText;
  std::optional<double> gapMilliseconds;  // nullopt: 3.5 characters at the frame, at least 5 ms
  bool json = false;
  std::string rawFile;      // empty: none
  std::string captureFile;  // empty: none; else the run's capture (CaptureLineObject, messages)
  bool quietStatus = false;
  std::string templateFile;  // empty: none; else each message is checked against it
};

// Adds the `monitor` subcommand to `app`; parsing fills `options`.
CLI::App* AddMonitorCommand(CLI::App& app, MonitorCommandOptions& options);

// The subcommand: opens the virtual line or the device, writes a first line naming it ("monitoring
// virtual line PATH — point BRANNOC_COM1 at it", or with --json the line's object of a capture,
// CaptureLineObject), then every message until SIGINT, SIGTERM or SIGHUP (its terminal closing).
// Must be called before any other thread starts (it makes the SignalStop). Returns kAllSent on a
// normal stop, kSomeFailed when the line could not be opened or failed, kOutputFailed when `out`
// stopped taking what was written (said on `err`), kUsageError for options that cannot be used
// (nothing was opened then), --virtual on Windows among them.
int RunMonitorCommand(const MonitorCommandOptions& options, serial::SerialApi& api,
                      std::ostream& out, std::ostream& err);

}  // namespace brannoc::cli
