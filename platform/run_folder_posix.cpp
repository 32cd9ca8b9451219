/*
 * Makes or accepts the folder of a run, and takes it away again if it was made here. Without a
 * given path, mkdtemp makes a fresh one under the base folder; a given path is created, or checked
 * for type, owner and mode when it exists. The destructor goes by made_.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "platform/run_folder.h"

namespace brannoc {
namespace {

[[noreturn]] void Throw(const std::string& what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

// Where a fresh run folder goes: the user's runtime folder, else the temporary one.
std::filesystem::path BaseFolder(const serial::EnvironmentLookup& lookup) {
  for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = lookup(variable);
    // An empty variable counts as unset; used as a base, it would give a path relative to the
    // working directory.
    if (value != nullptr && *value != '\0') return value;
  }
  return "/tmp";
}

}  // namespace

RunFolder::RunFolder(const std::optional<std::filesystem::path>& given,
                     const serial::EnvironmentLookup& lookup) {
  if (!given) {
    std::string pattern = (BaseFolder(lookup) / "brannoc-run-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) Throw("cannot make a folder for the run in " + pattern);
    path_ = name.data();
    made_ = true;
    return;
  }
  path_ = *given;
  if (::mkdir(path_.c_str(), 0700) == 0) {
    made_ = true;
    return;
  }
  if (errno != EEXIST) Throw("cannot make the folder " + path_.string());
  struct stat info {};
  if (::lstat(path_.c_str(), &info) != 0) Throw("cannot read " + path_.string());
  if (!S_ISDIR(info.st_mode))
    Throw(path_.string() + " is no folder (and no link to one is taken)", ENOTDIR);
  // Whoever else may write in it could put names of their own where the run's lines go.
  if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    Throw(path_.string() + " is not a folder of this user's own that only they may write to",
          EACCES);
}

RunFolder::~RunFolder() {
  // rmdir fails on a folder that still has entries, which then stays.
  if (made_) ::rmdir(path_.c_str());
}

}  // namespace brannoc
