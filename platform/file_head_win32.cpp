#include <windows.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/file_head.h"

namespace brannoc {
namespace {

// The window hands over file names in UTF-8, so that any name the open dialog gives reaches the
// file; the command line's arguments come in the system's ANSI code page. A name that is valid
// UTF-8 is opened through its wide-character form, any other as ANSI, as before.
std::ifstream OpenForReading(const std::string& name) {
  constexpr auto kMode = std::ios::in | std::ios::binary;
  const int size = static_cast<int>(name.size());
  const int length =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), size, nullptr, 0);
  if (length <= 0) return std::ifstream(name, kMode);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), size, wide.data(), length);
  return std::ifstream(std::filesystem::path(wide), kMode);
}

}  // namespace

FileHead ReadFileHead(const std::string& path, std::size_t limit) {
  if (std::string why = UnopenableFileName(path); !why.empty()) return {std::nullopt, why};
  // Windows refuses to open a directory as a stream, and its pipes and devices are not reached
  // through plain paths that a file dialog returns, so a buffered stream is enough here.
  errno = 0;
  std::ifstream file = OpenForReading(path);
  if (!file.is_open())
    return {std::nullopt, errno ? std::strerror(errno) : "the file could not be opened"};
  std::string head;
  head.reserve(limit);
  std::istreambuf_iterator<char> in(file), end;
  for (; in != end && head.size() < limit; ++in) head.push_back(*in);
  return {head, {}};
}

}  // namespace brannoc
