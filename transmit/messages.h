// The message of the current tick: one of the three fixed sample messages, or the leading bytes of
// the operator's file.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace brannoc {

inline constexpr std::size_t OutputCapacity = 1023;

// The message of the current tick, NUL-terminated. Kept between ticks.
extern char OutputBuffer[OutputCapacity + 1];
// How many bytes of OutputBuffer make up the message. A file's bytes may hold NULs, so the length
// is carried here rather than found by the first NUL.
extern std::size_t OutputLength;

enum OutputFormat : int { Dravel = 0, Vesk = 1, Zobrin = 2, Special = 3 };

// Gives the file name chosen for "Special" at the moment it is called.
using FileNameSource = std::function<std::string()>;

// Fills OutputBuffer with the message of `formatIndex`. For Special it asks `fileName` for the path
// and reads the file's first OutputCapacity bytes; false when that file cannot be opened, leaving
// OutputBuffer as it was. An index outside 0 to 3 leaves OutputBuffer unchanged. Raises nothing.
bool FillOutputBuffer(int formatIndex, const FileNameSource& fileName);

}  // namespace brannoc
