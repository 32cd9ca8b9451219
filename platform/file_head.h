// Reads the leading bytes of a file the operator chose.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace brannoc {

// Opens `path` read-only in binary mode and returns at most its first `limit` bytes, every byte
// value kept as data. nullopt when the file cannot be opened (empty name, missing, a directory,
// no access). Never blocks: a FIFO with no writer or a device with no data ends the read, and an
// endless device such as /dev/zero is read only up to `limit`. A read error part-way ends the read
// like the end of the file.
std::optional<std::string> ReadFileHead(const std::string& path, std::size_t limit);

}  // namespace brannoc
