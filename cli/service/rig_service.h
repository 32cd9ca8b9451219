// A rig as a service: what the service manager is told of it, and its ticks as journal entries.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/running/line_runner.h"
#include "cli/running/rig_control.h"

namespace brannoc::cli {

// Turns a rig's pulses into what the service manager is told (NotifyServiceManager's
// assignments, all of one pulse in one message): READY=1 when the rig first runs and again after
// a reload, RELOADING=1 (with MONOTONIC_USEC, which later managers ask for) when a reload begins,
// STOPPING=1 at the end; a STATUS= line (StatusLine) when it changed, at most once every
// kStatusEvery but at once with a new phase; and WATCHDOG=1 once every `watchdog` while the pulse
// says every line is awake. A rig whose supervision stops or whose line wedges stops pinging, and
// the manager restarts it once its WatchdogSec passes.
class ServiceReporter {
 public:
  static constexpr std::chrono::seconds kStatusEvery{2};
  using Notify = std::function<void(const std::string&)>;

  ServiceReporter(Notify notify, std::optional<std::chrono::microseconds> watchdog);

  // `now` on the monotonic clock, which is also the MONOTONIC_USEC of a reload.
  void Pulse(const RigPulse& pulse, std::chrono::steady_clock::time_point now);

 private:
  Notify notify_;
  std::optional<std::chrono::microseconds> watchdog_;
  std::optional<RigPhase> phase_;  // of the pulse before; none before the first
  std::string status_;             // the STATUS= sent last
  std::optional<std::chrono::steady_clock::time_point> statusSent_, pinged_;
};

// The status line of a rig: "3 lines, 1520 sent, 2 failed, 0 skipped", begun with "reloading: " or
// "stopping: " in those phases.
std::string StatusLine(const RigPulse& pulse);

// A tick of line `name` as a journal entry (SendToJournal): MESSAGE (`message`, the tick as it is
// printed), PRIORITY 4 (warning) for a failed tick and 6 (info) otherwise, SYSLOG_IDENTIFIER,
// BRANNOC_LINE (the name, to select one line's ticks), BRANNOC_OUTCOME (ResultName),
// BRANNOC_TICK (from 1) and BRANNOC_PORT.
std::vector<std::string> TickJournalFields(const std::string& name, const TickRecord& record,
                                           const std::string& message);

// A line's summary the same way: PRIORITY 4 when its run failed (ExitStatusOf), 6 otherwise, and
// BRANNOC_OUTCOME "summary".
std::vector<std::string> SummaryJournalFields(const std::string& name, const LineReport& report,
                                              const std::string& message);

// A command of the control socket carried out (`line` empty for one on the whole run): PRIORITY 6
// when it was done, 4 when refused, BRANNOC_CONTROL (the command), BRANNOC_OUTCOME "ok" or
// "refused", BRANNOC_LINE when it names a line.
std::vector<std::string> ControlJournalFields(const std::string& command, const std::string& line,
                                              bool done, const std::string& message);

}  // namespace brannoc::cli
