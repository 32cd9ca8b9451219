#include <cerrno>
#include <cstring>
#include <fstream>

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
  if (!file.is_open()) return {std::nullopt, errno ? ErrnoText(errno) : kFileNotOpened};
  std::string head(limit, '\0');
  errno = 0;
  // read() catches the buffer's exception for a read the system refuses and sets badbit; the end
  // of the file sets only eofbit and failbit. (A stream iterator would let that exception out.)
  file.read(head.data(), static_cast<std::streamsize>(limit));
  if (file.bad()) return {std::nullopt, errno ? ErrnoText(errno) : kFileNotRead};
  head.resize(static_cast<std::size_t>(file.gcount()));
  return {head, {}};
}

}  // namespace brannoc
