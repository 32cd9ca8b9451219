// The exit statuses of brannoc-cli, as its help and manual page list them.
#pragma once

namespace brannoc::cli {

// How the program ends, for scripts.
enum ExitStatus : int {
  kAllSent = 0,       // every tick that fell due was sent (or skipped); also help and listings
  kSomeFailed = 1,    // at least one tick failed
  kUsageError = 2,    // an option or its text was refused; nothing was opened
  kOutputFailed = 3,  // standard output stopped taking what was written (a closed pipe, a full
                      // disk): said once on standard error; a run was ended as by SIGTERM
};

// The exit statuses as the help texts list them, the one place they are put into words.
inline constexpr const char* kExitStatusHelp =
    "Exit status: 0 every tick that fell due was sent (or skipped), 1 a tick failed, 2 an option\n"
    "was refused (nothing was opened), 3 standard output could not be written (a run ends then).";
// The same statuses as the monitor, which sends nothing, comes to them.
inline constexpr const char* kMonitorExitStatusHelp =
    "Exit status: 0 stopped, 1 the line could not be opened or failed, 2 an option was refused, 3 "
    "standard output could not be written.";

}  // namespace brannoc::cli
