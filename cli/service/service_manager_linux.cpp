/*
 * Speaks to systemd through its own library: states go out by sd_notify, entries by
 * sd_journal_sendv, while the watchdog's period and the journal's stream are found from the
 * environment the program was started with. The functions keep no state between calls, so they
 * need no set order.
 */
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "cli/service/service_manager.h"

namespace brannoc::cli {

void NotifyServiceManager(const std::string& state) {
  // 0: NOTIFY_SOCKET stays set, so that every later call reaches the manager too.
  ::sd_notify(0, state.c_str());
}

std::optional<std::chrono::microseconds> WatchdogPingInterval() {
  std::uint64_t usec = 0;
  // Zero means no watchdog is asked of this process, a negative value an error; both give nullopt.
  // A WatchdogSec of 30 s arrives as 30000000 and gives a ping every 15 s.
  if (::sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec / 2);
}

bool StandardOutputIsJournal() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the program never changes its environment.
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  std::uintmax_t device = 0, inode = 0;
  if (std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX, &device, &inode) != 2) return false;
  struct stat out {};
  if (::fstat(STDOUT_FILENO, &out) != 0) return false;
  // Both must match: an inode number is unique only within its device.
  return static_cast<std::uintmax_t>(out.st_dev) == device &&
         static_cast<std::uintmax_t>(out.st_ino) == inode;
}

bool SendToJournal(const std::vector<std::string>& fields) {
  std::vector<iovec> items;
  items.reserve(fields.size());
  // The items point into the strings of `fields` without copying them, so `fields` must stay
  // unchanged until the send returns. The const_cast is there because iovec has no const form.
  for (const std::string& field : fields)
    items.push_back({const_cast<char*>(field.data()), field.size()});
  return ::sd_journal_sendv(items.data(), static_cast<int>(items.size())) >= 0;
}

}  // namespace brannoc::cli
