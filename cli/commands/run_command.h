// brannoc-cli run: every line of a rig file fed at once from one process, each on its own thread.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>

#include "cli/status/status_server.h"
#include "platform/serial/serial_api.h"

namespace brannoc::cli {

// The options of `run` as typed.
struct RunOptions {
  std::string rigFile;
  bool json = false;
  std::optional<ListenAddress> listen = std::nullopt;  // --listen: before the rig file's own listen
};

// Adds the `run` subcommand and its options to `app`; parsing fills `options`.
CLI::App* AddRunCommand(CLI::App& app, RunOptions& options);

// What drives a rig from outside: a stop ends every line after its tick in flight, an abandon
// ends the writes in flight too, and each change of `reloads` asks for the file to be read again.
struct RigControl {
  std::stop_token stop;
  std::stop_token abandon;
  std::function<unsigned()> reloads = [] { return 0u; };
};

// Runs the rig file's lines at once, each LineRunner on its own thread with its own schedule, until
// every line's schedule has ended or `control.stop`. Each tick is a line on `out` prefixed with the
// line's name ("scale-1: 14:03:07.250 sent ..."), or a JSON object with "line" first; each line's
// summary follows its last tick. With --listen or the file's listen, the status server serves the
// lines' state from before the first tick to the end (a reload keeps its address). On a reload
// the file is read again: added lines start, removed ones stop, changed ones restart, unchanged
// ones keep their schedule; a file that no longer parses is reported on `err` and the running
// lines are kept. A file refused at the start, or an address that cannot be listened on, gives
// kUsageError with the reason on `err`. Output that fails (a closed pipe, a full disk) ends the
// rig as a stop does, is said on `err` and gives kOutputFailed; otherwise kSomeFailed when a tick
// of any line failed, else kAllSent. Names are written with their control characters escaped
// (ControlsEscaped).
int RunRig(const RunOptions& options, const RigControl& control, serial::SerialApi& api,
           std::ostream& out, std::ostream& err);

// The whole subcommand: RunRig with SIGINT and SIGTERM stopping (a second one abandoning) and
// SIGHUP reloading (SignalStop).
int RunRunCommand(const RunOptions& options, serial::SerialApi& api, std::ostream& out,
                  std::ostream& err);

}  // namespace brannoc::cli
