#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/serial/line_owner.h"

namespace brannoc::serial {
namespace {

// Field 22 of /proc/<pid>/stat, after the command name in parentheses (which may itself hold
// spaces and parentheses: the last ')' ends it).
std::optional<unsigned long long> StartTimeOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Fields 3 (state) to 21 come before it.
  for (int i = 3; i <= 21; ++i)
    if (!(fields >> field)) return std::nullopt;
  unsigned long long start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

// The longest record read: one line of three numbers.
constexpr std::size_t kLongestRecord = 128;

}  // namespace

std::string OwnerRecordName(const std::string& linkName) {
  return linkName + ".owner";
}

std::optional<LineOwner> ThisProcessOwning(dev_t pty) {
  const pid_t self = ::getpid();
  const auto start = StartTimeOf(self);
  if (!start) return std::nullopt;
  return LineOwner{.pid = self, .startTime = *start, .pty = pty};
}

std::string OwnerRecordText(const LineOwner& owner) {
  return std::to_string(owner.pid) + ' ' + std::to_string(owner.startTime) + ' ' +
         std::to_string(static_cast<unsigned long long>(owner.pty)) + '\n';
}

std::optional<LineOwner> ParseOwnerRecord(const std::string& text) {
  long long pid = 0;
  unsigned long long start = 0, pty = 0;
  char end = 0;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%lld %llu %llu%c%n", &pid, &start, &pty, &end, &consumed) != 4 ||
      end != '\n' || static_cast<std::size_t>(consumed) != text.size() || pid <= 0)
    return std::nullopt;
  return LineOwner{
      .pid = static_cast<pid_t>(pid), .startTime = start, .pty = static_cast<dev_t>(pty)};
}

bool OwnerIsAlive(const LineOwner& owner) {
  if (owner.pid <= 0) return false;
  const auto start = StartTimeOf(owner.pid);
  return start && *start == owner.startTime;
}

std::optional<LineOwner> ReadOwnerRecord(int folderFd, const std::string& linkName) {
  const int fd =
      ::openat(folderFd, OwnerRecordName(linkName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? std::nullopt : std::optional<LineOwner>(LineOwner{});
  char buffer[kLongestRecord];
  const ssize_t length = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (length <= 0) return LineOwner{};
  return ParseOwnerRecord(std::string(buffer, static_cast<std::size_t>(length)))
      .value_or(LineOwner{});
}

std::optional<std::string> StaleLineRefusal(const std::string& path, int fd) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return std::nullopt;
  const std::filesystem::path name(path);
  const std::string folder = name.parent_path().empty() ? "." : name.parent_path().string();
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return std::nullopt;
  const auto owner = ReadOwnerRecord(folderFd, name.filename().string());
  ::close(folderFd);
  if (!owner) return std::nullopt;
  // Checked after the open: a live owner still holds its terminal, so that number cannot have
  // been given to anyone else since, and the descriptor's device is the owner's terminal only
  // when the link still leads there.
  struct stat opened {};
  if (::fstat(fd, &opened) == 0 && opened.st_rdev == owner->pty && OwnerIsAlive(*owner))
    return std::nullopt;
  return "the virtual line " + path +
         " has ended (its monitor is gone), and its terminal may now be someone else's: start "
         "the monitor again and use the name it prints";
}

}  // namespace brannoc::serial
