#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_head.h"
#include "platform/file_text.h"

namespace brannoc {
namespace {

// Room beyond the size fstat tells, so that a file read at that size ends in the first buffer.
constexpr std::size_t kReadAhead = 4096;

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

FileText Refused(std::string why) {
  return {std::nullopt, std::move(why)};
}

}  // namespace

FileText ReadTextFile(const std::string& path, std::size_t limit) {
  if (std::string why = UnopenableFileName(path); !why.empty()) return Refused(why);
  // O_NONBLOCK: opening a FIFO with no writer would wait for one, in a call no signal ends.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Refused(ErrnoText(errno));
  const FdCloser closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Refused(ErrnoText(errno));
  // Linux opens a directory read-only without complaint.
  if (S_ISDIR(info.st_mode)) return Refused(ErrnoText(EISDIR));
  if (!S_ISREG(info.st_mode)) return Refused(kNotARegularFile);
  if (static_cast<std::uintmax_t>(info.st_size) > limit) return Refused(LargerThanMessage(limit));

  // Read one byte past the limit: a file that grew since fstat, or one whose size the system does
  // not tell (as in /proc), is measured by what it gives. The buffer starts at the size fstat told
  // and grows as the file gives more: one of the limit's size, zeroed whole, costs a run's start
  // milliseconds for every small file it reads.
  const std::size_t most = limit + 1;
  std::string text(std::min(most, static_cast<std::size_t>(info.st_size) + kReadAhead), '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == text.size()) {
      if (text.size() == most) break;
      text.resize(std::min(most, text.size() * 2));
    }
    const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Refused(ErrnoText(errno));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > limit) return Refused(LargerThanMessage(limit));
  text.resize(filled);
  return {std::move(text), {}};
}

}  // namespace brannoc
