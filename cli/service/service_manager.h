// Talking to the service manager that started the program (systemd, on Linux): readiness and
// reloads, a status line, the watchdog's pings, and journal entries with fields of their own.
// Where there is none (Windows, or a program started from a shell) every call does nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brannoc::cli {

// Sends `state` (assignments such as "READY=1" or "STATUS=...", one a line) to the service
// manager when it asked for them (NOTIFY_SOCKET); does nothing otherwise.
void NotifyServiceManager(const std::string& state);

// How often the service manager wants WATCHDOG=1: half its WatchdogSec, as it advises, so that one
// late ping is not yet a miss. nullopt when it asked for none.
std::optional<std::chrono::microseconds> WatchdogPingInterval();

// Whether standard output is a stream to the journal: JOURNAL_STREAM names its device and inode.
// A program whose output was redirected elsewhere inherits the variable but not the stream.
bool StandardOutputIsJournal();

// Sends one entry to the journal, each of `fields` a "NAME=value" (MESSAGE among them). False when
// it did not go (no journal here, or the journal refused it).
bool SendToJournal(const std::vector<std::string>& fields);

}  // namespace brannoc::cli
