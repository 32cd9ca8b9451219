#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "cli/status/process_figures.h"

namespace brannoc::cli {
namespace {

// The fields of /proc/self/stat after the command's name, which may hold spaces and parentheses:
// fields[0] is the state (field 3 of proc(5)), so field n of proc(5) is fields[n - 3].
std::optional<std::vector<std::string>> StatFields() {
  std::ifstream file("/proc/self/stat");
  std::string text;
  if (!std::getline(file, text)) return std::nullopt;
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(end + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  if (fields.size() < 22) return std::nullopt;
  return fields;
}

// The time the system started, in seconds since 1970 ("btime" of /proc/stat).
std::optional<double> BootTime() {
  std::ifstream file("/proc/stat");
  for (std::string key; file >> key;) {
    if (key == "btime") {
      double seconds = 0;
      if (file >> seconds) return seconds;
      return std::nullopt;
    }
    file.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

std::uint64_t OpenDescriptors() {
  std::error_code error;
  std::uint64_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error))
    ++count;
  // The iterator's own descriptor is among them.
  return count > 0 ? count - 1 : 0;
}

}  // namespace

std::optional<ProcessFigures> ReadProcessFigures() {
  const auto fields = StatFields();
  const auto boot = BootTime();
  if (!fields || !boot) return std::nullopt;
  const auto field = [&](int n) { return std::stod((*fields)[static_cast<std::size_t>(n - 3)]); };
  const auto ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto pageBytes = static_cast<double>(::sysconf(_SC_PAGESIZE));
  ProcessFigures figures;
  try {
    figures.cpuSeconds = (field(14) + field(15)) / ticksPerSecond;              // utime, stime
    figures.startTime = *boot + field(22) / ticksPerSecond;                     // starttime
    figures.virtualBytes = static_cast<std::uint64_t>(field(23));               // vsize
    figures.residentBytes = static_cast<std::uint64_t>(field(24) * pageBytes);  // rss
  } catch (const std::exception&) {
    return std::nullopt;
  }
  figures.openDescriptors = OpenDescriptors();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) figures.maxDescriptors = limit.rlim_cur;
  return figures;
}

}  // namespace brannoc::cli
