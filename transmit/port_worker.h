// One thread that takes a sender's prepared ticks to the port, one at a time, so that the thread
// that prepares them (the window's) never waits on a line.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/serial/serial_api.h"
#include "transmit/port_output.h"
#include "transmit/sender_port.h"
#include "transmit/tick.h"

namespace brannoc {

class PortWorker {
 public:
  // Receives each tick's outcome, on the worker's thread, once the port is closed.
  using Report = std::function<void(const TickOutcome&)>;

  PortWorker(serial::SerialApi& api, Report report);
  // Ends the write in flight (what is queued is discarded and the port closed) and waits for the
  // thread, which takes no longer than the system calls that end it.
  ~PortWorker();
  PortWorker(const PortWorker&) = delete;
  PortWorker& operator=(const PortWorker&) = delete;

  // Hands `tick` to the worker. False, and nothing done, while the previous tick is still going
  // out: a tick is skipped then, never queued.
  bool TrySubmit(PreparedTick tick);
  // Whether a tick is going out now.
  bool Busy() const;

 private:
  void Run();

  SenderPort port_;  // used by the worker's thread alone
  Report report_;
  WriteAbort abort_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<PreparedTick> next_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything it uses is built
};

}  // namespace brannoc
