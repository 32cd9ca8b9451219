#include "cli/rig/rig_supervision.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/file_text.h"

namespace brannoc::cli {
namespace {

using namespace std::chrono;

// What a reload does to the running lines.
struct Reload {
  RunningLines kept;              // running with the same settings and schedule as read again
  RunningLines stopping;          // removed or changed
  std::vector<RigLine> starting;  // added or changed
  // Kept lines whose rules alone changed, each with the line as read again: they take the new
  // rules up as they run once the reload is applied.
  std::vector<std::pair<RunningLine*, RigLine>> newRules;
};

// Sorts the running `lines` (taken over) against the `rig` read again.
Reload Reconcile(RunningLines& lines, Rig rig) {
  Reload reload;
  std::vector<bool> matched(rig.lines.size(), false);
  for (auto& running : lines) {
    bool keep = false;
    for (std::size_t i = 0; i < rig.lines.size() && !keep; ++i) {
      if (running->Config().SameAs(rig.lines[i])) {
        keep = matched[i] = true;
      } else if (running->Config().SameButRules(rig.lines[i])) {
        keep = matched[i] = true;
        reload.newRules.emplace_back(running.get(), std::move(rig.lines[i]));
      }
    }
    (keep ? reload.kept : reload.stopping).push_back(std::move(running));
  }
  lines.clear();
  for (std::size_t i = 0; i < rig.lines.size(); ++i)
    if (!matched[i]) reload.starting.push_back(std::move(rig.lines[i]));
  return reload;
}

// How late a line's thread may wake up for its tick before the rig counts as wedged: far more than
// a loaded machine delays a thread, far less than a watchdog's usual time.
constexpr seconds kLateWakeUp{10};

// The rig's pulse in `phase` with its `lines` running.
RigPulse PulseOf(RigPhase phase, const RunningLines& lines, const RigTotals& totals) {
  RigPulse pulse{.phase = phase, .lines = lines.size(), .totals = totals.Now(), .linesAwake = true};
  const steady_clock::time_point now = steady_clock::now();
  for (const auto& line : lines)
    pulse.linesAwake = pulse.linesAwake && line->Awake(now, kLateWakeUp);
  return pulse;
}

// Stops every line in `stopping` at once, then waits for them all: one slow write does not hold
// up the stop requests of the others.
void StopAll(RunningLines& stopping) {
  for (const auto& line : stopping) line->RequestStop();
  stopping.clear();
}

}  // namespace

std::variant<Rig, FileError> ReadRig(const std::string& path) {
  const FileText file = ReadTextFile(path);
  if (!file.bytes) return FileError{0, "cannot read the rig file: " + file.error};
  return ParseRig(*file.bytes);
}

void SuperviseRig(const std::string& rigFile, const RigControl& control, const RigShared& shared,
                  RunningLines& lines, std::ostream& err) {
  const RigTotals& totals = shared.totals;
  control.pulse(PulseOf(RigPhase::Running, lines, totals));

  unsigned reloadsSeen = control.reloads();
  std::mutex mutex;
  std::condition_variable_any wake;
  // A closed or full output ends the rig as a stop does.
  while (!control.stop.stop_requested() && shared.printer.OutputError() == 0) {
    if (const unsigned reloads = control.reloads(); reloads != reloadsSeen) {
      reloadsSeen = reloads;
      auto reread = ReadRig(rigFile);
      if (const auto* refused = std::get_if<FileError>(&reread)) {
        err << FileRefusal(rigFile, *refused) << " The lines running go on." << std::endl;
      } else {
        control.pulse(PulseOf(RigPhase::Reloading, lines, totals));
        Reload reload = Reconcile(lines, std::move(std::get<Rig>(reread)));
        // Every new line gets its thread before anything changes: a reload the system cannot
        // give threads for is not applied at all.
        const auto gate = std::make_shared<StartGate>();
        RunningLines starting;
        const auto unstarted = StartLines(std::move(reload.starting), starting, gate, shared);
        if (!unstarted.empty()) {
          starting.clear();
          for (RunningLines* back : {&reload.kept, &reload.stopping})
            for (auto& line : *back) lines.push_back(std::move(line));
          err << rigFile << ": " << DescribeStartRefusal(unstarted.front())
              << ", so the file read again is not applied. The lines running go on." << std::endl;
        } else {
          // A changed line's port must be free before it opens again.
          const std::size_t stopped = reload.stopping.size();
          StopAll(reload.stopping);
          gate->Open();
          for (auto& [line, changed] : reload.newRules) line->TakeRules(std::move(changed));
          err << rigFile << " read again: " << reload.kept.size() << " kept";
          if (!reload.newRules.empty()) err << " (" << reload.newRules.size() << " with new rules)";
          err << ", " << stopped << " stopped, " << starting.size() << " started." << std::endl;
          lines = std::move(reload.kept);
          for (auto& line : starting) lines.push_back(std::move(line));
        }
      }
    }
    control.pulse(PulseOf(RigPhase::Running, lines, totals));
    bool allDone = true;
    for (const auto& line : lines) allDone = allDone && line->Done();
    if (allDone) break;
    // Reload requests are counted, not signalled: they are looked at a few times a second.
    std::unique_lock lock(mutex);
    wake.wait_for(lock, control.stop, milliseconds(50), [] { return false; });
  }
  control.pulse(PulseOf(RigPhase::Stopping, lines, totals));
  StopAll(lines);
}

}  // namespace brannoc::cli
