// The serial calls of the system, where the names of a run's virtual lines open the near ends of
// their pseudo-terminals: a line of the run given a virtual line rather than a port runs through
// the same calls as any other, and the software under test opens the line's name as a device.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial/serial_api.h"
#include "platform/serial/virtual_line.h"

namespace brannoc::serial {

class VirtualPorts : public SerialApi {
 public:
  // What the far end may leave unread before it is thrown away, as bytes on a wire nobody listens
  // to are lost: a line that ticks into a name nobody has open never fills the terminal and
  // stalls. Below the 4 KiB a Linux terminal holds for its reader (past that, writes stall in its
  // buffers where the count cannot see them), and far more than a reader that reads at all leaves.
  static constexpr std::size_t kUnreadBound = 2 * 1024;

  // `inner` (the system's calls) must outlive this object.
  explicit VirtualPorts(SerialApi& inner) : inner_(inner) {}

  // Takes `line` in: from now on its link's name (LinkPath, as a text) opens its near end. Lines
  // are kept until this object goes.
  void Add(std::unique_ptr<VirtualLine> line);
  // Whether `name` is a line's name here.
  bool Has(const std::string& name) const;
  // The names of the lines, in the order they were added.
  std::vector<std::string> Names() const;

  // Pulls the line named `name` out: every port open on it fails Vanished from now on (a wait in
  // progress ends at once), the terminal hangs up, and its name is gone until Plug. Opening it
  // meanwhile fails NotFound. Nothing for a name that is not a line here or one already unplugged.
  void Unplug(const std::string& name);
  // Puts it back: a new terminal under the same name. The words of what failed, when it did.
  std::optional<std::string> Plug(const std::string& name);
  // Whether the line named `name` is unplugged.
  bool Unplugged(const std::string& name) const;

  OpenResult CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode,
                         void* securityAttributes, DWORD creationDisposition,
                         DWORD flagsAndAttributes, HANDLE templateFile) override;
  SerialResult GetCommState(HANDLE file, DCB* dcb) override;
  SerialResult SetCommState(HANDLE file, DCB* dcb) override;
  SerialResult SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) override;
  SerialResult SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) override;
  SerialResult WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                         void* overlapped) override;
  SerialResult ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
                        void* overlapped) override;
  SerialResult FlushFileBuffers(HANDLE file) override;
  SerialResult PurgeComm(HANDLE file, DWORD flags) override;
  SerialResult EscapeCommFunction(HANDLE file, DWORD function) override;
  SerialResult CloseHandle(HANDLE object) override;
  bool CarriesFrames(HANDLE file) const override { return inner_.CarriesFrames(file); }
  std::optional<DWORD> BytesWaiting(HANDLE file) const override {
    return inner_.BytesWaiting(file);
  }
  OpenResult AdoptTerminal(int descriptor) override { return inner_.AdoptTerminal(descriptor); }

 private:
  // A port open on one of the lines.
  struct OpenLine {
    std::string name;
    bool cut = false;  // its line was unplugged since it opened
  };
  // The failure of a call on a port whose line was unplugged, or nullopt for any other port.
  std::optional<SerialFailure> CutFailure(HANDLE file) const;
  // `result` of a call on `file`, or Vanished when its line was unplugged while the call went on
  // (the call then ended as aborted).
  SerialResult Finished(HANDLE file, SerialResult result) const;

  SerialApi& inner_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<VirtualLine>> lines_;
  std::vector<std::string> order_;
  std::map<HANDLE, OpenLine> open_;
};

}  // namespace brannoc::serial
