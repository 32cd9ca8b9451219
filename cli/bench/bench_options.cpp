/*
 * Fills a BenchPlaces from the command line while CLI11 parses, and later tells from the finished
 * bench whether the run announces itself.
 */
#include "cli/bench/bench_options.h"

namespace brannoc::cli {

// The callbacks hold `places` by reference and write to it during parsing, so it must outlive the
// parse. An option not given leaves its member nullopt.
void AddBenchOptions(CLI::App& command, BenchPlaces& places) {
  command
      .add_option_function<std::string>(
          "--virtual-dir", [&places](const std::string& folder) { places.folder = folder; },
          "The run's folder, where virtual lines' names and the control socket go (default: a "
          "fresh private folder under $XDG_RUNTIME_DIR or the temporary folder, removed at the "
          "end)")
      ->type_name("DIR")
      ->check(CLI::NonexistentPath | CLI::ExistingDirectory);
  command
      .add_option_function<std::string>(
          "--control", [&places](const std::string& path) { places.control = path; },
          "Take commands on a Unix-domain socket at PATH (owner only): one JSON object a line; "
          "see brannoc-cli control. A run with a virtual line has one in its folder by default")
      ->type_name("PATH");
}

bool Announces(const Bench& bench) {
  return bench.ControlPath() || bench.FolderPath();
}

}  // namespace brannoc::cli
