// A serial line made of a pseudo-terminal: a sender writes to its stable name, the monitor reads
// the other end.
#pragma once

#include <filesystem>
#include <string>

#include "platform/serial/line_owner.h"
#include "platform/serial/port_names.h"

namespace brannoc::monitor {

// The folder for the names of virtual lines: $XDG_RUNTIME_DIR/brannoc, or /tmp/brannoc-<uid> when
// XDG_RUNTIME_DIR is unset or empty.
std::filesystem::path DefaultLineFolder(
    const serial::EnvironmentLookup& lookup = serial::ProcessEnvironment);

// A pseudo-terminal pair whose sending end has a stable name, "lineN" in a folder of the user's
// own. The pair lives as long as the object.
//
// The object holds the sending end (the slave) open itself, so a sender that opens, writes and
// closes on every tick never makes the line hang up in between. The slave is set to raw mode at
// once, so even a sender that sets nothing up gets its bytes through unchanged.
class VirtualLine {
 public:
  // Opens the pair and makes the name: the folder is created with mode 0700 when missing (its
  // parent must exist) and refused when it is a symbolic link, is not a folder, is not owned by
  // this user, or can be written by others. The name is the first of line1, line2, ... that is
  // free, and beside it an owner record ("lineN.owner", see platform/serial/line_owner.h) says
  // this process holds the line's terminal. A name whose record's process has ended is a leftover
  // (of a monitor that was killed) and is cleared first; whatever else is in the folder, names
  // without a record included, is never followed, changed or removed. Throws std::system_error on
  // any failure, leaving nothing behind.
  explicit VirtualLine(const std::filesystem::path& folder = DefaultLineFolder());
  // Removes the name while it is still a link to this line's slave (whatever else someone put in
  // its place stays) and the record while it is still ours, and closes both ends. The folder stays:
  // another line may be about to use it.
  ~VirtualLine();
  VirtualLine(const VirtualLine&) = delete;
  VirtualLine& operator=(const VirtualLine&) = delete;

  // The end the monitor reads: non-blocking, close-on-exec.
  int MasterFd() const { return master_; }
  // The stable name a sender opens: a symbolic link to SlavePath().
  const std::filesystem::path& LinkPath() const { return link_; }
  // The pseudo-terminal's own device, such as /dev/pts/3.
  const std::string& SlavePath() const { return slavePath_; }

 private:
  // Removes `name` and its record when the record's process has ended.
  void ClearIfLeftOver(const std::string& name);
  // Makes `name` this line's with its record; false when either is already there.
  bool Claim(const std::string& name);
  void Close();

  int master_ = -1;
  int slave_ = -1;
  int folder_ = -1;
  std::string slavePath_;
  std::filesystem::path link_;
  std::string linkName_;
  serial::LineOwner owner_;
};

}  // namespace brannoc::monitor
