// A sender's serial port from one tick to the next: opened, set up, written and closed at every
// tick as the window does, or held open and set up for a whole run.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/serial/serial_api.h"
#include "transmit/line_settings.h"
#include "transmit/port_output.h"

namespace brannoc {

// What a read of a held port came to.
struct PortRead {
  PortWrite open;  // the open and set-up when this read made them: their failure, notes
  std::optional<serial::SerialFailure> readError;  // ReadFile or its time-outs failed
  bool Failed() const { return open.failedCall != SerialCall::None || readError.has_value(); }
};

// Owned by one sender and used from one thread at a time.
class SenderPort {
 public:
  explicit SenderPort(serial::SerialApi& api);
  // Closes a port still held.
  ~SenderPort();
  SenderPort(const SenderPort&) = delete;
  SenderPort& operator=(const SenderPort&) = delete;

  // Writes `message` to `line.portName`. Without controls.hold this is WriteToPort: open, set
  // up, write, close. With it, the first write opens and sets the port up (lock file, flock and
  // exclusive mode taken) and leaves it open, set up and locked; later writes only write and
  // drain. A failed write closes the held port (purging what was queued), and the next write
  // opens it again; the write that succeeds in opening and setting it up again names, in
  // reopenedAfter, the failure that closed it. A write with other line settings or modem lines
  // than the held port's closes it and opens it anew. Modem lines the port cannot hold low, what
  // an open met (the lock folder) and a frame a port without a wire kept (PortWrite::frameKept)
  // are each reported once, by the first write that finds them so. Raises nothing.
  PortWrite Write(const LineSettings& line, const PortControls& controls, std::string_view message,
                  WriteAbort* abort = nullptr);

  // Reads what arrives on the port held as Write holds it (opened and set up first when it is
  // not, or not with these settings): returns with the first bytes there, or with none after
  // `wait` (whole milliseconds; 0: what is there now). Appends them to `into`. A failed open
  // leaves its failure in the result; a failed read closes the port, as a failed write does, and
  // the next call opens it again. `abort` (made for reads) ends the wait from another thread: the
  // read then returns with no bytes and no failure, as it does at once once the token is ended.
  // Raises nothing.
  PortRead Read(const LineSettings& line, const PortControls& controls,
                std::chrono::milliseconds wait, std::string& into, WriteAbort* abort = nullptr);

  // Closes the held port, if any. With HUPCL on (the terminal's default, left as found) the
  // kernel drops DTR and RTS at this close; holding the port makes that once per run.
  void Close();

  // Whether a port is held open now.
  bool Holding() const { return port_ != serial::INVALID_HANDLE_VALUE; }

  // The far end's bytes found waiting during the latest Write (PortWrite::inputSeen), a tick's
  // too.
  const std::optional<PortWrite::InputSeen>& LastInputSeen() const { return lastInputSeen_; }

 private:
  PortWrite WriteHeld(const LineSettings& line, const PortControls& controls,
                      std::string_view message, WriteAbort* abort);
  // Opens and sets up the port to hold; false, with the port closed again, when either fails.
  bool OpenHeld(const LineSettings& line, const PortControls& controls, PortWrite& result);
  bool HeldAs(const LineSettings& line, const PortControls& controls) const;
  // Keeps result.note and result.modemLinesRefused only the first time each comes.
  void NoteOnce(PortWrite& result);

  serial::SerialApi& api_;
  serial::HANDLE port_ = serial::INVALID_HANDLE_VALUE;
  LineSettings heldLine_;  // what the held port was set up with
  PortControls heldControls_;
  std::optional<PortFailure> closedBy_;
  std::optional<PortWrite::InputSeen>
      lastInputSeen_;  // the failure that closed the held port, until reopened
  bool openNoted_ = false;
  bool modemLinesNoted_ = false;
  bool frameNoted_ = false;
};

}  // namespace brannoc
