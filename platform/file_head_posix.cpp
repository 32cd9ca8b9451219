#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errno_text.h"
#include "platform/file_head.h"
#include "platform/file_text.h"

namespace brannoc {
namespace {

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

std::filesystem::path FilePath(const std::string& name) {
  return name;
}

FileHead ReadFileHead(const std::string& path, std::size_t limit) {
  if (std::string why = UnopenableFileName(path); !why.empty()) return {std::nullopt, why};
  // O_NONBLOCK: opening a FIFO with no writer would otherwise wait for one forever, and reading a
  // FIFO or a terminal with nothing in it would wait for data. O_NOCTTY: a terminal chosen here
  // must not become our controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {std::nullopt, ErrnoText(errno)};
  FdCloser closer{fd};
  struct stat info {};
  // Linux opens a directory read-only without complaint; it is still no file to send.
  if (::fstat(fd, &info) != 0) return {std::nullopt, ErrnoText(errno)};
  if (S_ISDIR(info.st_mode)) return {std::nullopt, ErrnoText(EISDIR)};

  std::string head(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    const ssize_t got = ::read(fd, head.data() + filled, limit - filled);
    if (got < 0 && errno == EINTR) continue;
    // A FIFO or a terminal with nothing waiting ends the read like the end of the file.
    if (got < 0 && errno != EAGAIN) return {std::nullopt, ErrnoText(errno)};
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  head.resize(filled);
  return {head, {}};
}

}  // namespace brannoc
