#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/errno_text.h"
#include "platform/file_head.h"
#include "platform/win32/text.h"

namespace brannoc {

// A std::string names a file in the ANSI code page to the C runtime and to std::filesystem, which
// cannot name every file; the wide form reaches any.
std::filesystem::path FilePath(const std::string& name) {
  return win32::Wide(name);
}

FileHead ReadFileHead(const std::string& path, std::size_t limit) {
  if (std::string why = UnopenableFileName(path); !why.empty()) return {std::nullopt, why};
  // Windows refuses to open a directory as a stream, and its pipes and devices are not reached
  // through plain paths that a file dialog returns, so a buffered stream is enough here.
  errno = 0;
  std::ifstream file(FilePath(path), std::ios::in | std::ios::binary);
  if (!file.is_open())
    return {std::nullopt, errno ? ErrnoText(errno) : "the file could not be opened"};
  std::string head;
  head.reserve(limit);
  std::istreambuf_iterator<char> in(file), end;
  for (; in != end && head.size() < limit; ++in) head.push_back(*in);
  return {head, {}};
}

}  // namespace brannoc
