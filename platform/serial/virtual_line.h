// A serial line made of a pseudo-terminal: the program holds one end, and the other has a stable
// name, a symbolic link in a folder of the user's own, which other software opens as it would a
// device. Linux only: elsewhere making one is refused (VirtualLineRefusal).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/serial/line_owner.h"
#include "platform/serial/port_names.h"

namespace brannoc::serial {

// Empty where this system makes virtual lines; else the sentence that refuses --virtual, naming
// what to do instead.
std::string VirtualLineRefusal();

// The folder for the names of the monitor's virtual lines: $XDG_RUNTIME_DIR/brannoc, or
// /tmp/brannoc-<uid> when XDG_RUNTIME_DIR is unset or empty.
std::filesystem::path DefaultLineFolder(
    const serial::EnvironmentLookup& lookup = serial::ProcessEnvironment);

// A pseudo-terminal pair whose far end (the slave) has a stable name in a folder of the user's own.
// The pair lives as long as the object, or until Unplug.
//
// The object holds the far end open itself, so a far end that opens, writes and closes on every
// request never makes the line hang up in between, and the near end never reads end-of-file while
// nobody has the name open. The far end is set to raw mode at once, so even software that sets
// nothing up gets its bytes through unchanged.
class VirtualLine {
 public:
  // Opens the pair and makes the name in `folder`: the folder is created with mode 0700 when
  // missing (its parent must exist) and refused when it is a symbolic link, is not a folder, is not
  // owned by this user, or can be written by others. With `name`, the line takes exactly that
  // name; without, the first of line1, line2, ... that is free. Beside the name an owner record
  // ("NAME.owner", see platform/serial/line_owner.h) says this process holds the line's terminal.
  // A name whose record's process has ended is a leftover (of a run that was killed) and is cleared
  // first; whatever else is in the folder, names without a record included, is never followed,
  // changed or removed (a `name` taken so is refused). Throws std::system_error on any failure,
  // leaving nothing behind.
  explicit VirtualLine(const std::filesystem::path& folder = DefaultLineFolder(),
                       const std::optional<std::string>& name = std::nullopt);
  // Removes the name and closes both ends (Unplug). The folder stays: another line may use it.
  ~VirtualLine();
  VirtualLine(const VirtualLine&) = delete;
  VirtualLine& operator=(const VirtualLine&) = delete;

  // The near end: non-blocking, close-on-exec; -1 while unplugged.
  int MasterFd() const { return master_; }
  // The stable name software opens: a symbolic link to SlavePath() while plugged in.
  const std::filesystem::path& LinkPath() const { return link_; }
  // The pseudo-terminal's own device, such as /dev/pts/3; empty while unplugged.
  const std::string& SlavePath() const { return slavePath_; }
  // A copy of the near end for a port to own (SerialApi::AdoptTerminal), close-on-exec; -1 with
  // errno set when there is none (unplugged).
  int NearEndCopy() const;
  // Makes `copy`, a copy NearEndCopy gave, lead nowhere at once (to /dev/null), so that the
  // terminal hangs up even while the port that owns the copy has not closed it yet.
  static void HangUpCopy(int copy);
  // How many bytes the far end has not read yet; 0 while unplugged or when it cannot be told.
  std::size_t UnreadAtFarEnd() const;
  // Throws away what the far end has not read: bytes on a wire nobody listens to are lost.
  void DiscardUnreadAtFarEnd();

  // As when an adapter is pulled: removes the name and its record and closes this object's ends of
  // the terminal (it hangs up once every other copy of the near end is closed too). The name stays
  // reserved for Plug. Does nothing when already unplugged.
  void Unplug();
  // A new pseudo-terminal under the same name, as when the adapter is put back. Throws
  // std::system_error when the terminal or the name cannot be made (someone took the name
  // meanwhile), staying unplugged. Does nothing when plugged in.
  void Plug();
  bool PluggedIn() const { return master_ >= 0; }

 private:
  // Opens a new pair and sets the far end up: master_, slave_, slavePath_, owner_.
  void OpenPair();
  // Removes `name` and its record when the record's process has ended.
  void ClearIfLeftOver(const std::string& name);
  // Makes `name` this line's with its record; false when either is already there.
  bool Claim(const std::string& name);
  // Removes the name and the record while they are still this line's, and closes the pair.
  void ClosePair();

  int master_ = -1;
  int slave_ = -1;
  int folder_ = -1;
  std::filesystem::path folderPath_;
  std::string slavePath_;
  std::filesystem::path link_;
  std::string linkName_;
  serial::LineOwner owner_;
};

}  // namespace brannoc::serial
