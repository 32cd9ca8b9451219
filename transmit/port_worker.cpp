/*
 * Runs ticks on one thread, handing each over through the single slot next_ under mutex_. busy_
 * holds from submission until the transmission returns, so a waiting tick is never overwritten.
 */
#include "transmit/port_worker.h"

namespace brannoc {

PortWorker::PortWorker(serial::SerialApi& api, Report report)
    : port_(api), report_(std::move(report)), thread_([this] { Run(); }) {}

PortWorker::~PortWorker() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The token stays ended, so a tick already taken from the slot but not yet writing gives up its
  // write too.
  abort_.Abort();
  wake_.notify_one();
  thread_.join();
}

bool PortWorker::TrySubmit(PreparedTick tick) {
  {
    const std::lock_guard lock(mutex_);
    if (busy_ || stopping_) return false;
    busy_ = true;
    next_ = std::move(tick);
  }
  wake_.notify_one();
  return true;
}

bool PortWorker::Busy() const {
  const std::lock_guard lock(mutex_);
  return busy_;
}

void PortWorker::Run() {
  for (;;) {
    PreparedTick tick;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || next_.has_value(); });
      // Stopping wins over a waiting tick, which is dropped without a report.
      if (stopping_) return;
      tick = std::move(*next_);
      next_.reset();
    }
    const TickOutcome outcome = TransmitTick(tick, port_, &abort_);
    // Free for the next tick before the report, so a report that submits again is not refused.
    {
      const std::lock_guard lock(mutex_);
      busy_ = false;
    }
    if (report_) report_(outcome);
  }
}

}  // namespace brannoc
