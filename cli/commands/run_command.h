// brannoc-cli run: every line of a rig file fed at once from one process, each on its own thread.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "cli/bench/bench.h"
#include "cli/running/rig_control.h"
#include "cli/status/status_server.h"
#include "platform/serial/serial_api.h"

namespace brannoc::cli {

// The options of `run` as typed.
struct RunOptions {
  std::string rigFile;
  bool json = false;
  bool check = false;  // --check: read the rig file as a run would, open nothing, and end
  std::optional<ListenAddress> listen = std::nullopt;  // --listen: before the rig file's own listen
  BenchPlaces bench = {};  // --virtual-dir, and --control before the rig file's own control
};

// Adds the `run` subcommand and its options to `app`; parsing fills `options`.
CLI::App* AddRunCommand(CLI::App& app, RunOptions& options);

// Runs the rig file's lines at once, each LineRunner on its own thread with its own schedule, until
// every line's schedule has ended or `control.stop`. Each tick is a line on `out` prefixed with the
// line's name ("scale-1: 14:03:07.250 sent ..."), or a JSON object with "line" first; each line's
// summary follows its last tick. With --listen or the file's listen, the status server serves the
// lines' state from before the first tick to the end (a reload keeps its address). On a reload
// the file is read again: added lines start, removed ones stop, changed ones restart, unchanged
// ones keep their schedule; a file that no longer parses, or whose new lines the system cannot
// give a thread each, is reported on `err` and the running lines are kept as they are. A line
// the system has no thread for at the start is refused on `err`, the others run, and the run
// gives kSomeFailed. A file refused at the start, or an address that cannot be listened on, gives
// kUsageError with the reason on `err`. Output that fails (a closed pipe, a full disk) ends the
// rig as a stop does, is said on `err` and gives kOutputFailed; otherwise kSomeFailed when a tick
// of any line failed, else kAllSent. Names are written with their control characters escaped
// (ControlsEscaped). With --check the file is only read and converted as at the start (captures
// checked, no port opened, no server started): kAllSent with "RIG.toml: N lines" on `out`, or
// kUsageError with the reason on `err`.
int RunRig(const RunOptions& options, const RigControl& control, serial::SerialApi& api,
           std::ostream& out, std::ostream& err);

// The whole subcommand: RunRig with SIGINT and SIGTERM stopping (a second one abandoning) and
// SIGHUP reloading (SignalStop), the service manager told of its pulses (ServiceReporter), and the
// ticks sent to the journal when standard output goes there.
int RunRunCommand(const RunOptions& options, serial::SerialApi& api, std::ostream& out,
                  std::ostream& err);

}  // namespace brannoc::cli
