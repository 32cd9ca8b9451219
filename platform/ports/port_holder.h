// Why a port is busy or refused, in words for the operator: which process has the device open,
// which group may open it, who holds its lock file.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/ports/lock_file.h"

namespace brannoc::ports {

// A process that has a device open.
struct PortHolder {
  pid_t pid = 0;
  std::string name;  // its program name from /proc/<pid>/comm (at most 15 bytes); "" if unreadable

  bool operator==(const PortHolder&) const = default;
};

// Whether FindPortHolders counts the calling process among the holders.
enum class OwnProcess { Exclude, Include };

// What a search for a device's holders found.
struct HolderSearch {
  std::vector<PortHolder> holders;  // ordered by PID, each process once
  int unchecked = 0;  // processes whose open files we may not see (other users', unless root)
  int error = 0;      // errno when the device itself could not be examined (ENODEV: no character
                      // device); holders is then empty
};

// The processes that have `devicePath` open, found by scanning the links in /proc/<pid>/fd and
// comparing the device number (st_rdev) of what they lead to with that of `devicePath`, so any
// name of the device matches: /dev/serial/by-id/usb-... finds a holder of /dev/ttyUSB0. Neither
// the device nor anything a process holds is opened; stat follows the links. Processes that exit
// during the scan are skipped; those whose descriptors are not ours to read are counted in
// `unchecked`. A process holds a device also when a thread of it or a child sharing the descriptor
// has it open.
HolderSearch FindPortHolders(const std::string& devicePath, OwnProcess own = OwnProcess::Exclude);

// The program name of process `pid` (/proc/<pid>/comm without its newline); "" when the process is
// gone or its name unreadable.
std::string ProcessName(pid_t pid);

// Who owns a device and who may open it.
struct DeviceAccess {
  uid_t owner = 0;
  std::string ownerName;  // the user's name; "" when the user database has none for `owner`
  gid_t group = 0;
  std::string groupName;  // the group's name (getgrgid of st_gid); "" when it has none
  mode_t mode = 0;        // the permission bits

  bool operator==(const DeviceAccess&) const = default;
};

// The owner, group and permissions of `devicePath` (following links, not opening it); nullopt when
// it cannot be examined (errno tells why).
std::optional<DeviceAccess> ReadDeviceAccess(const std::string& devicePath);

// The sentence for a device that refused to open with EACCES. When its group may read and write
// it (and is not root's):
//   "no permission on /dev/ttyUSB0: its group is dialout; add yourself to it and log in again"
// When only its owner may: "no permission on /dev/ttyS0: only its owner root may open it". Else,
// when everyone may and something else refuses: "no permission on /dev/ttyS0". A name the user
// database lacks is given as its number.
std::string NoPermissionMessage(const std::string& devicePath, const DeviceAccess& access);

// The sentence for a device that refused to open because it is busy (EBUSY from TIOCEXCL, or
// EWOULDBLOCK from flock): "/dev/ttyUSB0 is in use by minicom (PID 1234)", several holders joined
// with ", "; with none found "/dev/ttyUSB0 is in use by another program", adding
// " (N processes could not be checked)" when some could not.
std::string BusyMessage(const std::string& devicePath, const HolderSearch& search);

// The sentence for a lock attempt; "" for Taken, which needs none.
//   HeldBy:         "/dev/ttyUSB0 is locked by minicom (PID 1234): /run/lock/LCK..ttyUSB0"
//   Foreign:        "/dev/ttyUSB0 is locked: /run/lock/LCK..ttyUSB0 is not a lock file this program
//                    can read; remove it if no program uses the port"
//   NoFolderAccess: "no lock file for /dev/ttyUSB0: cannot write to /run/lock (Permission denied)"
//   Error:          "cannot lock /dev/ttyUSB0: /run/lock/LCK..ttyUSB0: Operation not permitted"
std::string LockMessage(const std::string& devicePath, const LockAttempt& attempt);

}  // namespace brannoc::ports
