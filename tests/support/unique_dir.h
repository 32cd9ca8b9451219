// A temporary directory that no other test, in this process or another one started at the same
// moment, can be given as well.
#pragma once

#include <filesystem>
#include <random>
#include <string>

namespace brannoc::test {

// Creates and returns a new directory under the system's temporary directory; the name starts
// with `stem`. Creation is the uniqueness check, so two processes can never share one.
inline std::filesystem::path MakeUniqueDir(const std::string& stem) {
  std::random_device random;
  for (;;) {
    const auto path = std::filesystem::temp_directory_path() /
                      (stem + "-" + std::to_string(random()) + "-" + std::to_string(random()));
    if (std::filesystem::create_directory(path)) return path;
  }
}

}  // namespace brannoc::test
