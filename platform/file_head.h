// Reads the leading bytes of a file the operator chose; the path the system opens for a name.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace brannoc {

// The leading bytes of a file, or why there are none.
struct FileHead {
  std::optional<std::string> bytes;  // nullopt when the file could not be opened or read
  std::string error;                 // the system's words for why, when it could not
};

// Opens `path` read-only in binary mode and returns at most its first `limit` bytes, every byte
// value kept as data. No bytes when the file cannot be opened (empty name, a name holding a NUL
// byte, missing, a directory, no access) or a read fails (EIO: the system's words in `error`,
// also when some bytes came first). Never blocks: a FIFO with no writer or a device with no data
// ends the read, and an endless device such as /dev/zero is read only up to `limit`.
FileHead ReadFileHead(const std::string& path, std::size_t limit);

// Why a file could not be opened or read, where the system gave no words of its own.
inline constexpr const char* kFileNotOpened = "the file could not be opened";
inline constexpr const char* kFileNotRead = "the file could not be read";

// The reason for the names no system call is asked about: empty, or holding a NUL byte (which
// would open the name cut short at the NUL). Empty for any other name.
std::string UnopenableFileName(const std::string& path);

// The path the system opens for the file name `name`, as this program holds names: on POSIX
// systems its bytes as they are, on Windows its UTF-8 read into the UTF-16 of Windows' file calls.
// Every file named by the operator is opened through it.
std::filesystem::path FilePath(const std::string& name);

}  // namespace brannoc
