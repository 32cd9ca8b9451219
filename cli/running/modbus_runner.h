// One Modbus RTU line of the command line: it holds its port for the run, reads what arrives and
// lets the slaves it plays (ModbusLine) find the frames in it and serve them, writing each reply
// at its time. The read path, the port's reopening and the reporting are an answering line's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "cli/running/answer_runner.h"
#include "cli/running/period_stats.h"
#include "transmit/modbus/declaration.h"
#include "transmit/modbus/line.h"

namespace brannoc::cli {

// One piece of the line's traffic and what became of it.
struct ModbusRecord {
  std::uint64_t index = 0;  // from 0, in the order the pieces were found
  modbus::Exchange exchange;
  // The wall-clock time the piece's last byte arrived.
  std::chrono::system_clock::time_point arrivedAt;
  // From the request's last byte arriving to the reply's first byte handed to the port; nullopt
  // when nothing was written.
  std::optional<std::chrono::nanoseconds> turnaround;
  std::optional<PortWrite> write;  // the reply's write, when one was made
};

// How a Modbus line's run came out.
struct ModbusReport {
  modbus::Counters counts;
  std::uint64_t replies = 0;        // written whole
  std::uint64_t replyFailures = 0;  // writes that failed
  std::uint64_t readFailures = 0;   // reads or opens that failed (the port is opened again)
  std::uint64_t reloads = 0;
  std::optional<PeriodSummary> turnaround;
  bool stopped = false;
};

class ModbusRunner {
 public:
  using Report = std::function<void(const ModbusRecord&)>;
  using EventReport = std::function<void(const LineEvent&)>;
  // Asked once per wake-up: a new declaration when a reload is due (and was read), nullopt
  // otherwise.
  using ReloadSource = std::function<std::optional<modbus::LineDeclaration>()>;

  // `values` (its line and controls; the port is held whatever they say) and `api` must outlive
  // the runner.
  ModbusRunner(const LineValues& values, modbus::LineDeclaration declaration, Report onExchange,
               EventReport onEvent, serial::SerialApi& api);

  // Serves on the calling thread until `stop`; a wait for bytes ends within
  // AnsweringPort::kLongestWait of it. A port that fails is closed and opened again after
  // AnsweringPort::kReopenPause. A declaration `reload` gives is taken up at once
  // (ModbusLine::Reload): what the master wrote stays where the value's declaration did not change.
  ModbusReport Run(const std::stop_token& stop, const ReloadSource& reload = {});

  // As AnswerRunner::Awake. From any thread.
  bool Awake(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds grace) const {
    return wake_.Awake(now, grace);
  }

 private:
  LineValues values_;  // with controls.hold set
  modbus::LineDeclaration declaration_;
  Report onExchange_;
  EventReport onEvent_;
  serial::SerialApi& api_;
  WakeDeadline wake_;
};

// An exchange for people: "14:03:07.250 slave 7 read-holding-registers 0+10 -> [...] in 2.104 ms".
std::string ModbusLineText(const ModbusRecord& record);

// An exchange for machines: {"exchange" (from 1), "time", "outcome", "slave", "function" (its
// name, null for garbage), "read" and "written" ({"address", "count", "values"}, null when none),
// "exception" (null when none), "fault", "request" and "reply" (hex; reply null when none),
// "delay_ms", "turnaround_ms" (null when nothing was written), "error" when the write failed}.
nlohmann::ordered_json ModbusJson(const ModbusRecord& record);

// The end of a Modbus line's run for people and for machines ({"summary": {...}}).
std::string ModbusSummaryLine(const ModbusReport& report);
nlohmann::ordered_json ModbusSummaryJson(const ModbusReport& report);

}  // namespace brannoc::cli
