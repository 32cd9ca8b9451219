// Who a virtual line's name belongs to. A virtual line is a pseudo-terminal whose sending end has a
// stable name, a symbolic link to /dev/pts/N. Once the process that made it has gone, the kernel
// gives N to the next terminal anyone opens, and the link then leads into a stranger's terminal. So
// the maker keeps a record beside the link, "<name>.owner", that says which process holds which
// pseudo-terminal; a name is only as good as its record. Linux (the process start time in /proc
// tells a process from a later one with the same id).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace brannoc::serial {

// A process holding a pseudo-terminal: its id and its start time (clock ticks since boot, which
// with the id names one process for the life of the system), and the terminal's device number.
struct LineOwner {
  pid_t pid = 0;
  unsigned long long startTime = 0;
  dev_t pty = 0;

  bool operator==(const LineOwner&) const = default;
};

// The record's name beside the link `linkName`: "line1" -> "line1.owner".
std::string OwnerRecordName(const std::string& linkName);

// This process as the owner of the terminal `pty`; nullopt when its start time cannot be read.
std::optional<LineOwner> ThisProcessOwning(dev_t pty);

// The record's text, one line: "pid start pty\n"; and back, nullopt for anything else.
std::string OwnerRecordText(const LineOwner& owner);
std::optional<LineOwner> ParseOwnerRecord(const std::string& text);

// Whether the owner's process is still running: the id names a live process that started when the
// record says. A process that holds the pseudo-terminal keeps its number from being given away.
bool OwnerIsAlive(const LineOwner& owner);

// Reads the record of the link `linkName` in the folder open as `folderFd` (not followed when it
// is a link itself). nullopt when there is none; a record that does not parse reads as an owner
// with pid 0, who is never alive.
std::optional<LineOwner> ReadOwnerRecord(int folderFd, const std::string& linkName);

// For an opener of `path`, which gave `fd`: why it must not use it, when `path` is a symbolic link
// with an owner record beside it (a virtual line's name) and that record's owner has ended or does
// not hold the terminal `fd` is. Nothing for any other path, and for a live line's own terminal.
std::optional<std::string> StaleLineRefusal(const std::string& path, int fd);

}  // namespace brannoc::serial
