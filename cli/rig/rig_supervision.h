// A rig's lines watched over from the thread that started them: reloads applied, the pulse told,
// and the lines stopped at the end.
#pragma once

#include <ostream>
#include <string>
#include <variant>

#include "cli/options/rig_file.h"
#include "cli/rig/running_line.h"
#include "cli/running/rig_control.h"

namespace brannoc::cli {

// The rig file at `path` read and converted; a file that cannot be read is a FileError at line 0.
std::variant<Rig, FileError> ReadRig(const std::string& path);

// Watches over the running `lines` of the rig file `rigFile` until `control.stop`, every line's
// end, or output that fails (shared.printer.OutputError), a few times a second: it pulses
// Running at each turn; at each change of `control.reloads` it reads the file again and applies
// it (added lines start, removed ones stop, changed ones restart, ones whose rules alone changed
// take them up, the others keep their schedule), saying what it did or why it did not on `err`.
// Ends by pulsing Stopping and stopping every line, waiting for each to release its port; `lines`
// is then empty. Lines it starts share `shared`.
void SuperviseRig(const std::string& rigFile, const RigControl& control, const RigShared& shared,
                  RunningLines& lines, std::ostream& err);

}  // namespace brannoc::cli
