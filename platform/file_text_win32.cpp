/*
 * Reads a regular file into memory in two stages: the path's type and size are checked first, then
 * the content is read and measured against the limit again. Each refusal goes through Refused, so
 * bytes are set only after a complete read.
 */
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/file_head.h"
#include "platform/file_text.h"

namespace brannoc {
namespace {

FileText Refused(std::string why) {
  return {std::nullopt, std::move(why)};
}

}  // namespace

FileText ReadTextFile(const std::string& path, std::size_t limit) {
  namespace fs = std::filesystem;
  if (std::string why = UnopenableFileName(path); !why.empty()) return Refused(why);
  const fs::path name = FilePath(path);
  std::error_code error;
  const fs::file_status status = fs::status(name, error);
  if (error) return Refused(error.message());
  if (fs::is_directory(status)) return Refused(ErrnoText(EISDIR));
  if (!fs::is_regular_file(status)) return Refused(kNotARegularFile);
  const std::uintmax_t size = fs::file_size(name, error);
  if (error) return Refused(error.message());
  if (size > limit) return Refused(LargerThanMessage(limit));

  std::ifstream file(name, std::ios::in | std::ios::binary);
  if (!file.is_open()) return Refused(kFileNotOpened);
  // One byte of room past the limit reveals a file that grew after the size check: with a limit of
  // 1048576, a count of 1048577 is refused below.
  std::string text(limit + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets eofbit and failbit, which is the normal case here; only
  // badbit means a failed read.
  if (file.bad()) return Refused(kFileNotRead);
  const auto filled = static_cast<std::size_t>(file.gcount());
  if (filled > limit) return Refused(LargerThanMessage(limit));
  text.resize(filled);
  return {std::move(text), {}};
}

}  // namespace brannoc
