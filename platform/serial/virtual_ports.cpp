/*
 * Sits between callers and the system's serial calls. A file name that matches a virtual line
 * opens a copy of that line's near end through AdoptTerminal, and the handle is noted in open_;
 * other names go straight to inner_. Unplug marks those handles cut, and the calls that check the
 * mark answer Vanished from then on. One mutex guards the lines, their order and the open handles.
 * It is released before reads, writes and flushes go to inner_, so that Unplug can get in and end
 * one that is waiting.
 */
#include "platform/serial/virtual_ports.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/errno_text.h"

namespace brannoc::serial {
namespace {

SerialFailure UnpluggedFailure() {
  return {FailureKind::Vanished, ERROR_DEVICE_NOT_CONNECTED, "the virtual line was unplugged", {}};
}

}  // namespace

void VirtualPorts::Add(std::unique_ptr<VirtualLine> line) {
  const std::lock_guard lock(mutex_);
  // The name is read before the move, since `line` is null once lines_ owns the object.
  const std::string name = line->LinkPath().string();
  order_.push_back(name);
  lines_[name] = std::move(line);
}

bool VirtualPorts::Has(const std::string& name) const {
  const std::lock_guard lock(mutex_);
  return lines_.contains(name);
}

std::vector<std::string> VirtualPorts::Names() const {
  const std::lock_guard lock(mutex_);
  return order_;
}

void VirtualPorts::Unplug(const std::string& name) {
  const std::lock_guard lock(mutex_);
  const auto line = lines_.find(name);
  if (line == lines_.end() || !line->second->PluggedIn()) return;
  for (auto& [handle, open] : open_) {
    if (open.name != name || open.cut) continue;
    // The mark lasts until CloseHandle drops the entry. Plug does not clear it, so a port that was
    // open across an unplug has to be opened anew.
    open.cut = true;
    // The port's wait in progress ends now, and every wait after it; then its copy of the near end
    // leads nowhere, so the terminal hangs up without waiting for the port to be closed.
    static_cast<void>(inner_.PurgeComm(handle, PURGE_TXABORT | PURGE_RXABORT));
    VirtualLine::HangUpCopy(static_cast<int>(handle));
  }
  line->second->Unplug();
}

std::optional<std::string> VirtualPorts::Plug(const std::string& name) {
  const std::lock_guard lock(mutex_);
  const auto line = lines_.find(name);
  if (line == lines_.end()) return name + " is no virtual line";
  try {
    // Only a std::system_error is turned into words for the caller; other exceptions pass through.
    line->second->Plug();
  } catch (const std::system_error& error) {
    return std::string("cannot plug ") + name + " in again: " + error.what();
  }
  return std::nullopt;
}

bool VirtualPorts::Unplugged(const std::string& name) const {
  const std::lock_guard lock(mutex_);
  const auto line = lines_.find(name);
  // An unknown name gives false as well, so false does not prove that the line exists; Has answers
  // that.
  return line != lines_.end() && !line->second->PluggedIn();
}

OpenResult VirtualPorts::CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode,
                                     void* securityAttributes, DWORD creationDisposition,
                                     DWORD flagsAndAttributes, HANDLE templateFile) {
  std::unique_lock lock(mutex_);
  // A null name is not looked up, because no std::string can be built from it; it goes on to
  // inner_ like a name that is no line.
  const auto line = fileName ? lines_.find(fileName) : lines_.end();
  if (line == lines_.end()) {
    lock.unlock();  // a device's open may take a while; it is none of the lines' business
    return inner_.CreateFileA(fileName, desiredAccess, shareMode, securityAttributes,
                              creationDisposition, flagsAndAttributes, templateFile);
  }
  OpenResult open;
  if (!line->second->PluggedIn()) {
    open.result = SerialFailure{
        FailureKind::NotFound, ERROR_FILE_NOT_FOUND, "the virtual line is unplugged", {}};
    return open;
  }
  // The lock is held from the PluggedIn test until the handle stands in open_. Otherwise Unplug
  // could run in between and miss the new port, which would then never be marked cut.
  const int copy = line->second->NearEndCopy();
  if (copy < 0) {
    open.result = SerialFailure{FailureKind::Other, ERROR_GEN_FAILURE, ErrnoText(errno), {}};
    return open;
  }
  open = inner_.AdoptTerminal(copy);
  if (open.Opened()) open_[open.handle] = {line->first, false};
  return open;
}

// Takes mutex_ itself, and that mutex is not recursive, so neither this nor Finished may be called
// with the lock held.
std::optional<SerialFailure> VirtualPorts::CutFailure(HANDLE file) const {
  const std::lock_guard lock(mutex_);
  const auto open = open_.find(file);
  if (open == open_.end() || !open->second.cut) return std::nullopt;
  return UnpluggedFailure();
}

// A success stands even if the line was cut meanwhile. A failure is checked against the mark,
// because the purge in Unplug makes a waiting call fail with an error that does not name the real
// cause.
SerialResult VirtualPorts::Finished(HANDLE file, SerialResult result) const {
  if (result) return result;
  if (auto cut = CutFailure(file)) return std::move(*cut);
  return result;
}

SerialResult VirtualPorts::GetCommState(HANDLE file, DCB* dcb) {
  if (auto cut = CutFailure(file)) return std::move(*cut);
  return inner_.GetCommState(file, dcb);
}

SerialResult VirtualPorts::SetCommState(HANDLE file, DCB* dcb) {
  if (auto cut = CutFailure(file)) return std::move(*cut);
  return inner_.SetCommState(file, dcb);
}

// Passed on without a look at the mark, as in SetupComm and PurgeComm: on a cut port the answer is
// the one inner_ gives.
SerialResult VirtualPorts::SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
  return inner_.SetCommTimeouts(file, timeouts);
}

SerialResult VirtualPorts::SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) {
  return inner_.SetupComm(file, inQueue, outQueue);
}

SerialResult VirtualPorts::WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite,
                                     DWORD* bytesWritten, void* overlapped) {
  {
    const std::lock_guard lock(mutex_);
    const auto open = open_.find(file);
    if (open != open_.end()) {
      if (open->second.cut) {
        if (bytesWritten) *bytesWritten = 0;
        return UnpluggedFailure();
      }
      // The lookup cannot fail: the name was copied from a key of lines_, and no entry is ever
      // taken out.
      VirtualLine& line = *lines_.at(open->second.name);
      // With the bound at 2048, 2048 unread bytes are kept and 2049 are thrown away before the
      // write.
      if (line.UnreadAtFarEnd() > kUnreadBound) line.DiscardUnreadAtFarEnd();
    }
  }
  // Counted in a local, so that the test for a short write works even when the caller passes no
  // bytesWritten.
  DWORD written = 0;
  SerialResult result = inner_.WriteFile(file, buffer, bytesToWrite, &written, overlapped);
  // The terminal's count of what its far end left unread lags behind its buffers while the kernel
  // moves bytes between them: a write can still find no room left and run out its time. What
  // nobody read is then thrown away and the rest written once more.
  if (result && written < bytesToWrite) {
    {
      // Looked up afresh, because the lock was free during the write and the port may have been
      // cut or closed since.
      const std::lock_guard lock(mutex_);
      const auto open = open_.find(file);
      if (open != open_.end() && !open->second.cut)
        lines_.at(open->second.name)->DiscardUnreadAtFarEnd();
    }
    DWORD more = 0;
    // If 60 of 100 bytes went out, this sends the 40 from offset 60, and `written` ends at 100
    // when all are taken. There is no third attempt, so the count can still fall short.
    result = inner_.WriteFile(file, static_cast<const char*>(buffer) + written,
                              bytesToWrite - written, &more, overlapped);
    written += more;
  }
  if (bytesWritten) *bytesWritten = written;
  return Finished(file, std::move(result));
}

SerialResult VirtualPorts::ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
                                    void* overlapped) {
  if (auto cut = CutFailure(file)) {
    // inner_ is not called on this path, so the count has to be set here.
    if (bytesRead) *bytesRead = 0;
    return std::move(*cut);
  }
  return Finished(file, inner_.ReadFile(file, buffer, bytesToRead, bytesRead, overlapped));
}

SerialResult VirtualPorts::FlushFileBuffers(HANDLE file) {
  if (auto cut = CutFailure(file)) return std::move(*cut);
  return Finished(file, inner_.FlushFileBuffers(file));
}

SerialResult VirtualPorts::PurgeComm(HANDLE file, DWORD flags) {
  return inner_.PurgeComm(file, flags);
}

SerialResult VirtualPorts::EscapeCommFunction(HANDLE file, DWORD function) {
  if (auto cut = CutFailure(file)) return std::move(*cut);
  return inner_.EscapeCommFunction(file, function);
}

SerialResult VirtualPorts::CloseHandle(HANDLE object) {
  {
    const std::lock_guard lock(mutex_);
    // The entry goes before the handle is closed. In the other order, the number could be given
    // out again by a CreateFileA on another thread, and the erase would then remove the new port's
    // entry.
    open_.erase(object);
  }
  return inner_.CloseHandle(object);
}

}  // namespace brannoc::serial
