// brannoc-cli send: the window's settings as options, its ticks on a schedule.
#pragma once

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>

#include "cli/running/line_runner.h"
#include "cli/running/tick_report.h"
#include "cli/status/line_watch.h"
#include "cli/status/status_server.h"

namespace brannoc::cli {

// The options of `send` as typed.
struct SendOptions {
  std::string port;
  // nullopt: the capture's with --replay, else kDefaultBaudText and kDefaultFrameText.
  std::optional<std::string> baud;
  std::optional<std::string> frame;
  std::string message;  // a sample message's name, any case; empty: Dravel, or the file
  std::string file;
  std::string templateFile;  // a message template, filled at each tick
  std::string fault;         // "checksum/every=N" or "truncate=K/every=N", with a template
  std::string replay;        // a capture to send again at its own timing; empty: none
  double speed = 1.0;        // with replay
  bool loop = false;         // with replay
  std::string every;         // empty: one tick (or with replay, the capture's messages)
  std::optional<std::uint64_t> count;
  std::optional<double> forMilliseconds;
  bool hold = false;  // keep the port open for the whole run
  std::string dtr = "on";
  std::string rts = "on";
  std::string byteGap;  // empty: the message in one write
  bool json = false;
  bool quiet = false;
  std::optional<ListenAddress> listen = std::nullopt;  // --listen
};

// What the options come to.
struct SendPlan {
  LineTexts texts;
  Schedule schedule;
  std::optional<std::chrono::milliseconds> interval;  // nullopt: a single tick
  OutputMode output = OutputMode::Text;
};

// The exit statuses as the help texts list them.
extern const char* const kExitStatusHelp;

// Adds --listen to `command`: its text read by ParseListenAddress into `address`, a refusal a
// usage error with its words.
void AddListenOption(CLI::App& command, std::optional<ListenAddress>& address);

// The line's options that `send` and `answer` share: -p/--port, -b/--baud, -f/--frame.
void AddLinePortOptions(CLI::App& command, SendOptions& options);
// --dtr, --rts and --byte-gap.
void AddLineDriveOptions(CLI::App& command, SendOptions& options);
// The port controls of the options: hold, modem lines and byte gap. Throws UsageError.
PortControls PlanControls(const SendOptions& options);

// Adds the `send` subcommand and its options to `app`; parsing fills `options`.
CLI::App* AddSendCommand(CLI::App& app, SendOptions& options);

// Converts the options in the order the window reads its controls: the port text (WindowPortText),
// the baud text and the frame code through ParseLineSettings as the first tick would, then
// --every (EveryInterval), then the port controls (--hold, ModemLineRaised for --dtr and --rts,
// ByteGap for --byte-gap). Throws what those throw, with the window's messages, and UsageError for
// --count or --for without --every or --replay. Opens no port. With --replay the capture is read
// through first (CheckCaptureFile), a fault in it thrown as UsageError with its file and line; its
// recorded baud and frame stand where the options give none.
SendPlan PlanSend(const SendOptions& options);

// How a line sent by SendLine came out.
struct SentLine {
  LineReport report;
  int outputError = 0;  // the errno of the first write to `out` that failed; 0 when none did
};

// Runs the plan's line on the calling thread until its schedule ends, `stop` or `abandon` (see
// LineRunner::Run), printing each tick and then the summary to `out`, and recording each tick in
// `watch` when there is one. A write to `out` that fails stops the line as `stop` would.
SentLine SendLine(const SendPlan& plan, std::ostream& out, std::stop_token stop,
                  std::stop_token abandon, LineWatch* watch = nullptr);

// The whole subcommand: a refused option goes to `err` with the window's words and a full stop
// and gives kUsageError before anything is opened, as does a --listen address that cannot be
// listened on; otherwise the status server serves the line when asked, SIGINT and SIGTERM stop
// the line (SignalStop), and the line's ExitStatusOf is returned. Standard output that fails (a
// closed pipe, a full disk) stops the line too, is said on `err` and gives kOutputFailed.
int RunSendCommand(const SendOptions& options, std::ostream& out, std::ostream& err);

}  // namespace brannoc::cli
