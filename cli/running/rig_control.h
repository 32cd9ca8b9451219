// What drives a rig from outside and what it tells as it runs: the stop, abandon and reload
// requests it takes, and the pulse its supervisor (the service manager) hears.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>

#include "cli/running/line_runner.h"

namespace brannoc::cli {

// Where a rig is in its life, as its supervisor (the service manager) hears it.
enum class RigPhase {
  Running,    // every line has its thread and the time of its first tick
  Reloading,  // the rig file is being read again and the lines sorted against it
  Stopping,   // the lines are being stopped
};

// How a rig is doing, told several times a second.
struct RigPulse {
  RigPhase phase = RigPhase::Running;
  std::size_t lines = 0;  // running now
  LineCounts totals;      // the ticks of every line since the rig started, reloads and all
  // Every running line keeps to its schedule (LineRunner::Awake); with the pulse itself coming,
  // this is what tells that the rig is alive rather than wedged.
  bool linesAwake = true;
};

// What drives a rig from outside: a stop ends every line after its tick in flight, an abandon
// ends the writes in flight too, and each change of `reloads` asks for the file to be read again.
// `pulse` hears the rig from the thread running it: Running once every line is scheduled and at
// every turn of the rig's supervision after (a few times a second), Reloading before a reload
// that has read a good file and Running after it, Stopping at the end; never for a file refused at
// the start. With `journal` each tick and summary is sent to the journal as an entry of its own
// (JournalFields) rather than to the output, which still takes what the journal did not.
struct RigControl {
  std::stop_token stop;
  std::stop_token abandon;
  std::function<unsigned()> reloads = [] { return 0u; };
  std::function<void(const RigPulse&)> pulse = [](const RigPulse&) {};
  bool journal = false;
};

}  // namespace brannoc::cli
