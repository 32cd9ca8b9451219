// The options a run takes for its bench: --virtual-dir and --control.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/bench/bench.h"

namespace brannoc::cli {

// Adds --virtual-dir and --control to `command`, filling `places`.
void AddBenchOptions(CLI::App& command, BenchPlaces& places);

// Whether the run has a bench to announce: a virtual line or a control socket. Only such a run
// says that it is ready, so that the output of every other run stays as it was.
bool Announces(const Bench& bench);

}  // namespace brannoc::cli
