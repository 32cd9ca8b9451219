/*
 * Finds which processes have a character device open by walking /proc, and turns that, the
 * device's permissions or a lock attempt into one sentence for the operator. FindPortHolders takes
 * the device number once, then lets ScanProcess compare it with what each process's descriptors
 * lead to. The message functions open no device themselves: the caller passes in a HolderSearch,
 * DeviceAccess or LockAttempt, though LockMessage still reads /proc for the holder's name. Nothing
 * is kept between calls, so each result is a snapshot that may be outdated by the time it is
 * shown.
 */
#include "platform/ports/port_holder.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/errno_text.h"

namespace brannoc::ports {
namespace {

namespace fs = std::filesystem;

// /proc also lists entries such as "self" and "meminfo", which give nullopt. The empty test is
// needed because all_of is true for an empty name and stol would then throw; ten digits are enough
// for the largest 32-bit pid, 2147483647.
std::optional<pid_t> PidOfFolder(const std::string& name) {
  if (name.empty() || name.size() > 10 ||
      !std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(c); }))
    return std::nullopt;
  return static_cast<pid_t>(std::stol(name));
}

enum class Scan { Holds, DoesNotHold, Unreadable };

// Whether process `pid` has the character device `device` open.
Scan ScanProcess(pid_t pid, dev_t device) {
  const fs::path folder = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  fs::directory_iterator fd(folder, error);
  // EACCES: another user's process; ENOENT: it has exited since /proc was listed.
  if (error) return error.value() == ENOENT ? Scan::DoesNotHold : Scan::Unreadable;
  for (; !error && fd != fs::directory_iterator(); fd.increment(error)) {
    // A descriptor closed since the folder was listed fails stat and is passed over. The S_ISCHR
    // test matters because a block device can carry the same number as a character device.
    struct stat info {};
    // stat follows the link to what the descriptor has open without opening it again.
    if (::stat(fd->path().c_str(), &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == device)
      return Scan::Holds;
  }
  return Scan::DoesNotHold;
}

// The name `lookup` (getpwuid_r or getgrgid_r) finds for `id` in a user or group database, `name`
// being the entry's name field; "" when the database has none. The room for the entry grows until
// it fits (up to 1 MB).
template <class Entry, class Id>
std::string DatabaseName(int (*lookup)(Id, Entry*, char*, std::size_t, Entry**), Id id,
                         char* Entry::*name) {
  std::vector<char> buffer(1024);
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    const int error = lookup(id, &entry, buffer.data(), buffer.size(), &found);
    // The sizes tried are 1024, 4096, 16384 and so on to 1048576; ERANGE at that last size ends
    // the loop with "".
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    // A lookup without a match reports success with `found` null, so both are tested. The name
    // points into `buffer`, hence the copy into a string before returning.
    return error == 0 && found ? std::string(found->*name) : std::string();
  }
}

// The name of user `uid`; "" when the user database has none.
std::string UserName(uid_t uid) {
  return DatabaseName(&::getpwuid_r, uid, &passwd::pw_name);
}

// The name of group `gid`; "" when the group database has none.
std::string GroupName(gid_t gid) {
  return DatabaseName(&::getgrgid_r, gid, &group::gr_name);
}

std::string NameOr(const std::string& name, unsigned long number) {
  return name.empty() ? std::to_string(number) : name;
}

std::string Describe(const PortHolder& holder) {
  const std::string pid = "PID " + std::to_string(holder.pid);
  return holder.name.empty() ? pid : holder.name + " (" + pid + ")";
}

std::string Folder(const std::string& path) {
  return fs::path(path).parent_path().string();
}

}  // namespace

HolderSearch FindPortHolders(const std::string& devicePath, OwnProcess own) {
  HolderSearch search;
  struct stat device {};
  if (::stat(devicePath.c_str(), &device) != 0) {
    search.error = errno;
    return search;
  }
  // st_rdev identifies a device only for device files, so a regular file or folder stops here.
  if (!S_ISCHR(device.st_mode)) {
    search.error = ENODEV;
    return search;
  }

  const pid_t self = ::getpid();
  std::error_code error;
  fs::directory_iterator entry("/proc", error);
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    const std::optional<pid_t> pid = PidOfFolder(entry->path().filename().string());
    if (!pid || (own == OwnProcess::Exclude && *pid == self)) continue;
    switch (ScanProcess(*pid, device.st_rdev)) {
      case Scan::Holds:
        search.holders.push_back({*pid, ProcessName(*pid)});
        break;
      case Scan::Unreadable:
        ++search.unchecked;
        break;
      case Scan::DoesNotHold:
        break;
    }
  }
  // The order in which /proc yields its entries is not relied on; sorting keeps the message
  // stable.
  std::sort(search.holders.begin(), search.holders.end(),
            [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
  return search;
}

std::string ProcessName(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  // getline fails both when the file did not open and when it held nothing, so one test covers
  // both.
  return comm ? name : std::string();
}

std::optional<DeviceAccess> ReadDeviceAccess(const std::string& devicePath) {
  struct stat info {};
  if (::stat(devicePath.c_str(), &info) != 0) return std::nullopt;
  DeviceAccess access;
  access.owner = info.st_uid;
  access.ownerName = UserName(info.st_uid);
  access.group = info.st_gid;
  access.groupName = GroupName(info.st_gid);
  // Drops the file type bits: 020660 becomes 0660.
  access.mode = info.st_mode & 07777;
  return access;
}

std::string NoPermissionMessage(const std::string& devicePath, const DeviceAccess& access) {
  std::string start = "no permission on " + devicePath;
  // Both bits must be set: with mode 0640 the group can read but not write, so it does not count.
  const auto allows = [&access](mode_t readWrite) {
    return (access.mode & readWrite) == readWrite;
  };
  if (access.group != 0 && allows(S_IRGRP | S_IWGRP))
    return start + ": its group is " + NameOr(access.groupName, access.group) +
           "; add yourself to it and log in again";
  if (allows(S_IROTH | S_IWOTH)) return start;
  return start + ": only its owner " + NameOr(access.ownerName, access.owner) + " may open it";
}

std::string BusyMessage(const std::string& devicePath, const HolderSearch& search) {
  std::string message = devicePath + " is in use by ";
  if (search.holders.empty()) {
    message += "another program";
    // The unchecked count appears only when no holder was found.
    if (search.unchecked > 0)
      message += " (" + std::to_string(search.unchecked) + " processes could not be checked)";
    return message;
  }
  for (std::size_t i = 0; i < search.holders.size(); ++i)
    message += (i == 0 ? "" : ", ") + Describe(search.holders[i]);
  return message;
}

std::string LockMessage(const std::string& devicePath, const LockAttempt& attempt) {
  switch (attempt.result) {
    case LockAttempt::Result::Taken:
      return {};
    case LockAttempt::Result::HeldBy:
      return devicePath + " is locked by " +
             Describe({attempt.holder, ProcessName(attempt.holder)}) + ": " + attempt.path;
    case LockAttempt::Result::Foreign:
      return devicePath + " is locked: " + attempt.path +
             " is not a lock file this program can read; remove it if no program uses the port";
    case LockAttempt::Result::NoFolderAccess:
      return "no lock file for " + devicePath + ": cannot write to " + Folder(attempt.path) + " (" +
             ErrnoText(attempt.error) + ")";
    case LockAttempt::Result::Error:
      // Leaves the switch for the general sentence below, which gives the lock file's path and the
      // errno text.
      break;
  }
  return "cannot lock " + devicePath + ": " + attempt.path + ": " + ErrnoText(attempt.error);
}

}  // namespace brannoc::ports
