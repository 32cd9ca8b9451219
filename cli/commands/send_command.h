// brannoc-cli send: the window's settings as options, its ticks on a schedule.
#pragma once

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>

#include "cli/bench/bench.h"
#include "cli/options/line_options.h"
#include "cli/running/line_runner.h"
#include "cli/running/tick_report.h"
#include "cli/status/line_watch.h"
#include "cli/status/status_server.h"

namespace brannoc::cli {

// The options of `send` as typed: those a rig line shares (LineOptions), and its own.
struct SendOptions {
  GivenOptions line = NoOptionsGiven();
  std::optional<double> forMilliseconds;
  bool json = false;
  bool quiet = false;
  std::optional<ListenAddress> listen = std::nullopt;  // --listen
  BenchPlaces bench = {};                              // --virtual-dir, --control
};

// What the options come to.
struct SendPlan {
  LineValues values;
  Schedule schedule;
  std::optional<std::chrono::milliseconds> interval;  // nullopt: a single tick
  OutputMode output = OutputMode::Text;
  std::optional<std::string> virtualLine;  // --virtual: its name
};

// Adds --listen to `command`: its text read by ParseListenAddress into `address`, a refusal a
// usage error with its words.
void AddListenOption(CLI::App& command, std::optional<ListenAddress>& address);

// Adds the `send` subcommand and its options to `app`; parsing fills `options`.
CLI::App* AddSendCommand(CLI::App& app, SendOptions& options);

// Converts the options once, into the values every tick sends with (ConvertLineOptions, as the
// command line names them) and the schedule. Throws what that throws, and UsageError for --for
// without --every or --replay. Opens no port.
SendPlan PlanSend(const SendOptions& options);

// How a line sent by SendLine came out.
struct SentLine {
  LineReport report;
  int outputError = 0;  // the errno of the first write to `out` that failed; 0 when none did
};

// Runs the plan's line on the calling thread until its schedule ends, `stop` or `abandon` (see
// LineRunner::Run), printing each tick and then the summary to `out`, and recording each tick in
// `watch` when there is one. A write to `out` that fails stops the line as `stop` would. With
// `control`, the control may silence the line.
SentLine SendLine(const SendPlan& plan, serial::SerialApi& api, std::ostream& out,
                  const std::stop_token& stop, const std::stop_token& abandon,
                  LineWatch* watch = nullptr, std::shared_ptr<LineControl> control = nullptr);

// The whole subcommand: a refused option goes to `err` with the window's words and a full stop
// and gives kUsageError before anything is opened, as does a --listen address that cannot be
// listened on; otherwise the status server serves the line when asked, SIGINT and SIGTERM stop
// the line (SignalStop), and the line's ExitStatusOf is returned. Standard output that fails (a
// closed pipe, a full disk) stops the line too, is said on `err` and gives kOutputFailed.
int RunSendCommand(const SendOptions& options, serial::SerialApi& api, std::ostream& out,
                   std::ostream& err);

}  // namespace brannoc::cli
