// Reads a whole text file the operator named (a template, a rig file), within a bound.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace brannoc {

// The most bytes read from a template or rig file: far above any real one, and a bound on the
// memory a wrong name (/dev/zero, a huge file) can take.
inline constexpr std::size_t kLargestTextFile = std::size_t{1} << 20;

// A file's whole content, or why there is none.
struct FileText {
  std::optional<std::string> bytes;  // nullopt when the file could not be read whole
  std::string error;                 // why, in words that follow "cannot read FILE: "
};

// Reads the regular file at `path` whole. Refuses, with the reason in `error`: an empty name or
// one holding a NUL byte (UnopenableFileName), what cannot be opened (the system's words, "No
// such file or directory"), a directory ("Is a directory"), anything else that is not a regular
// file, such as a FIFO or a device ("not a regular file"), a file larger than `limit` bytes (the
// limit in words, LargerThanMessage) and a read error (the system's words). Never blocks: a FIFO
// under the name is refused without waiting for a writer.
FileText ReadTextFile(const std::string& path, std::size_t limit = kLargestTextFile);

// The reason for a file over `limit` bytes: "larger than 1 MiB (1048576 bytes), the most read
// from one file".
std::string LargerThanMessage(std::size_t limit);

// The reason for something that is not a regular file, such as a FIFO or a device.
inline constexpr const char* kNotARegularFile = "not a regular file";

// The system's words for the errno value `error` ("No such file or directory"); safe from any
// thread, unlike strerror.
std::string ErrnoText(int error);

}  // namespace brannoc
