// The folder of one run, where the names of its virtual lines and its control socket are: private
// to the user, and gone when the run ends.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/serial/port_names.h"

namespace brannoc {

class RunFolder {
 public:
  // With `given` (--virtual-dir), that folder: made with mode 0700 when missing (its parent must
  // exist), else used when it is a folder of the user's own that nobody else may write to, never
  // through a symbolic link. Without, a fresh folder "brannoc-run-XXXXXX" under $XDG_RUNTIME_DIR,
  // else $TMPDIR, else /tmp. Throws std::system_error with the words of what failed.
  explicit RunFolder(const std::optional<std::filesystem::path>& given,
                     const serial::EnvironmentLookup& lookup = serial::ProcessEnvironment);
  // Removes the folder when this object made it and it is empty by then (its lines and socket
  // remove their own names first); a folder that was given stays.
  ~RunFolder();
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool made_ = false;
};

}  // namespace brannoc
