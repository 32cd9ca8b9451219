// Device lock files: the convention by which programs that open serial ports keep out of each
// other's way, a file LCK..<device name> in the system's lock folder holding the owner's PID as
// ten ASCII characters right-aligned and a newline ("      1234\n").
//
// A lock file is advice that other programs follow; it comes on top of flock and TIOCEXCL on the
// open device, which the serial backend takes in any case.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace brannoc::ports {

// The lock folder of this machine: /var/lock when it is a folder (on Debian a link to /run/lock),
// else /run/lock when that is one, else "/var/lock" all the same, so that taking a lock there
// answers NoFolderAccess.
std::string DefaultLockFolder();

// The lock file for `devicePath` in `folder`: folder + "/LCK.." + the base name of the device.
// Symbolic links in `devicePath` are resolved first (without opening the device), so that
// /dev/serial/by-id/usb-... and the /dev/ttyUSB0 it leads to share one lock file; a path that does
// not resolve is named as given.
std::string LockFilePath(const std::string& devicePath, const std::string& folder);

// As LockFilePath, for a caller that has just looked at `devicePath` with lstat and found whether
// its last part is a symbolic link (`endsInLink`): when it is not, the lock file is named after
// the path as given, with no system call.
std::string LockFilePath(const std::string& devicePath, const std::string& folder, bool endsInLink);

// What came of trying to take a device's lock file.
struct LockAttempt {
  enum class Result {
    Taken,           // the lock file is ours; it holds our PID
    HeldBy,          // a running process holds it: `holder` (which may be this very process)
    Foreign,         // something we cannot read as a lock file is in the way (a symbolic link, a
                     // folder, a large file, text that is no PID, an empty file being written):
                     // left alone, the port is refused
    NoFolderAccess,  // the folder is missing, read-only or not ours to write (`error`): no lock
                     // file, but no reason to refuse the port either
    Error,           // anything else went wrong (`error`), such as a stale lock that we may not
                     // remove (`holder` is then its dead PID); the port is refused
  };

  Result result = Result::Error;
  pid_t holder = 0;  // HeldBy: the live owner; Taken or Error after a stale lock was found: its
                     // dead owner; otherwise 0
  std::string path;  // the lock file's path
  int error = 0;     // NoFolderAccess and Error: the errno of the failing call; otherwise 0
};

// What came of releasing a lock file.
struct LockRelease {
  enum class Result {
    Removed,  // our lock file is gone
    NotHeld,  // there was nothing to release: not taken, or released already
    Gone,     // someone else removed the file before us
    NotOurs,  // the file there now is not the one we made, holds another PID, or we are a
              // forked child of the process that took it: left in place
    Error,    // it could not be removed (`error`)
  };

  Result result = Result::NotHeld;
  int error = 0;  // Error: the errno of the failing call; otherwise 0
};

// A device lock file, removed when the object is released or destroyed. Move-only; a
// default-constructed or moved-from object holds nothing.
class LockFile {
 public:
  LockFile() = default;

  // Tries to take the lock file of `devicePath` (named by LockFilePath) in `folder`; Attempt()
  // tells the outcome and Held() whether the file is now ours. A held lock keeps its file open.
  //
  // The file is made whole before it appears under its name: a draft of our own in `folder` gets
  // the eleven bytes in one write and is then hard-linked to the lock's name, which fails when
  // anything is there already. The draft has no name (O_TMPFILE, linked through its /proc name)
  // where the file system allows it, so that a process killed at any moment leaves none behind;
  // elsewhere it is "LTMP.<pid>.<n>", created with O_EXCL | O_NOFOLLOW and its name removed
  // either way, and the first lock a process takes in a folder removes the named drafts there of
  // processes that have ended (see SweepDeadDrafts). Of two programs racing for the lock only one
  // links it, a symbolic link planted under either name is never followed, and no reader finds
  // our lock empty. The file stays open until the lock is released.
  //
  // A file that is already there is opened with O_NOFOLLOW and read only when it is a regular file
  // of at most 64 bytes. When it starts with a PID (blanks before it, a blank or the end after it)
  // that runs (kill(pid, 0) succeeds or fails with EPERM) the answer is HeldBy. When that PID no
  // longer runs (ESRCH) the lock is stale. A file that holds no PID (empty, or other text) is
  // stale once it has been left unchanged for a few seconds with no process holding the device
  // open: the remains of a program killed between making it and writing it. Until then it is
  // Foreign, as is anything else in the way. A stale file is removed, if it is still the file that
  // was read, and the lock taken once more.
  LockFile(const std::string& devicePath, const std::string& folder = DefaultLockFolder());

  // As above, with the lock file's path already named by LockFilePath(devicePath, folder, ...).
  LockFile(const std::string& devicePath, const std::string& folder, std::string lockPath);

  // Releases the lock (see Release).
  ~LockFile();

  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // The outcome of the taking; Result::Error with path "" for an object that tried nothing.
  const LockAttempt& Attempt() const { return attempt_; }

  // Whether the lock file is ours and not yet released.
  bool Held() const { return held_; }

  // Removes the lock file, but only when it holds this process's PID and is still the file this
  // object created (same device and inode number): a lock taken over by another program in the
  // meantime stays. Afterwards Held() is false whatever the result. Removal cannot be atomic with
  // the check: another program that wrongly took the file for stale and replaced it in the moment
  // between could lose its lock.
  LockRelease Release();

 private:
  // The steps of taking the lock. Each sets attempt_; true when the lock is now ours.
  // Makes the lock file under its name, whole, in one step (see the constructor).
  bool CreateWhole(const std::string& folder);
  // The ways to make it: each gives the lock file's descriptor once linked, with the file's
  // status in `info`, or -1 with `error` (EEXIST: something is under the lock's name).
  // LinkNamelessDraft gives nullopt where it cannot be used, for the named draft to try.
  std::optional<int> LinkNamelessDraft(const std::string& folder, pid_t self, struct stat& info,
                                       int& error) const;
  int LinkNamedDraft(const std::string& folder, pid_t self, struct stat& info, int& error) const;
  // Something is under the lock's name: Foreign until RemoveStale has looked.
  bool InTheWay();
  // Creating failed with `error`: NoFolderAccess or Error.
  bool Refused(int error);
  // Removes the lock file in the way when it is stale; true when the creation may be tried again,
  // false with the answer in attempt_ otherwise.
  bool RemoveStale(const std::string& devicePath);

  LockAttempt attempt_;
  bool held_ = false;
  int fd_ = -1;  // the lock file, open while held
  pid_t ownerPid_ = 0;
  dev_t fileDevice_ = 0;
  ino_t fileInode_ = 0;
};

}  // namespace brannoc::ports
