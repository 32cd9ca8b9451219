// One answering line of the command line, whichever engine answers on it: text rules
// (answer::Line) or the slaves of a Modbus declaration (modbus::ModbusLine). It holds its port for
// the run, reads what arrives, feeds it to the engine with the time it arrived and writes each
// reply at its time, in the order the requests came; on the same thread it may tick (a message or
// template every interval, or a capture's messages), so that the port has one owner and a reply is
// never written into a message, nor a message into a reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "cli/running/answering_port.h"
#include "cli/running/line_control.h"
#include "cli/running/line_runner.h"
#include "cli/running/period_stats.h"
#include "transmit/answer/line.h"
#include "transmit/answer/rules.h"
#include "transmit/modbus/declaration.h"
#include "transmit/modbus/line.h"

namespace brannoc::cli {

// What a line answers by: text rules, or a Modbus declaration.
using Answers = std::variant<answer::Rules, modbus::LineDeclaration>;

// One request (on a Modbus line: one piece of the line's traffic) and what became of it.
struct ExchangeRecord {
  std::uint64_t index = 0;  // from 0, in the order requests arrived
  std::variant<answer::Exchange, modbus::Exchange> exchange;
  // The wall-clock time the request's last byte arrived.
  std::chrono::system_clock::time_point arrivedAt;
  // From the request's last byte arriving to the reply's first byte handed to the port; nullopt
  // when no reply was written.
  std::optional<std::chrono::nanoseconds> turnaround;
  // The reply's write, when one was made: its failure, if any.
  std::optional<PortWrite> write;
  // The run ended before the reply's time: it was not sent.
  bool unsent = false;
};

// The request's bytes as they arrived (a text request with its end bytes), and the reply the
// engine gave (nullopt when none).
std::string RequestBytes(const ExchangeRecord& record);
std::optional<std::string_view> ReplyBytes(const ExchangeRecord& record);
// Whether the reply was written whole.
bool ReplyWritten(const ExchangeRecord& record);
// Whether the reply's write failed.
bool WriteFailed(const ExchangeRecord& record);

// What a text-rules line's engine counted.
struct RulesCounts {
  // Requests, unmatched, error-queue and too-much-work counts of the whole run; per-rule counts of
  // the rules in force at the end.
  answer::AnswerCounts answers;
  answer::FramerCounts framing;
};

// How an answering line's run came out.
struct AnswerReport {
  std::variant<RulesCounts, modbus::Counters> counts;
  std::uint64_t replies = 0;        // written whole
  std::uint64_t replyFailures = 0;  // writes that failed
  std::uint64_t unsent = 0;         // replies still waiting for their time when the run ended
  std::uint64_t readFailures = 0;   // reads or opens that failed (the port is opened again)
  std::uint64_t reloads = 0;
  std::optional<PeriodSummary> turnaround;  // of the replies written: median, p95, worst
  LineCounts ticks;                         // when the line also ticks
  bool stopped = false;
  // The port was tried and never opened in the whole run.
  bool neverOpened = false;
  // Why the port can never be opened, which ended the run (a file that is no terminal); empty
  // otherwise.
  std::string portError;
  // Why the line's ticks ended before their schedule did: a replayed capture that no longer reads
  // as it did when it was checked. Empty otherwise.
  std::string failure;
};

// The program's exit status for an answering line's run: kSomeFailed when a reply's write or a
// tick failed, the port never opened, or the ticks ended early; else kAllSent.
int ExitStatusOf(const AnswerReport& report);

class AnswerRunner {
 public:
  using ExchangeReport = std::function<void(const ExchangeRecord&)>;
  using EventReport = std::function<void(const LineEvent&)>;
  // Asked once per wake-up: answers of the same kind as the line's when a reload is due (and was
  // read), nullopt otherwise.
  using ReloadSource = std::function<std::optional<Answers>()>;

  // `values` (its line, controls and what a tick sends; the port is held whatever its controls
  // say) and `api` must outlive the runner. `ticks`: also tick on that schedule, every interval or
  // a capture's messages at their offsets; the line then ends with its ticks (their count, their
  // length, the end of a capture replayed without a loop), once the replies it owes are written.
  AnswerRunner(const LineValues& values, Answers answers, std::optional<Schedule> ticks,
               ExchangeReport onExchange, LineRunner::TickReport onTick, EventReport onEvent,
               serial::SerialApi& api);

  // Answers (and ticks) on the calling thread until `stop`; a wait for bytes ends within
  // AnsweringPort::kLongestWait of it. A reply or tick in flight at the stop goes out whole (each
  // write is bounded by its time-out); `abandon` also ends it, purged and failed. Replies still
  // waiting for their time at the end are not sent, and their exchanges are reported so. A port
  // that fails is closed and opened again after AnsweringPort::kReopenPause; one that can never
  // be a terminal (a regular file) ends the run. Answers `reload` gives are taken up at once,
  // keeping the state and the bytes in flight their engine allows.
  AnswerReport Run(const std::stop_token& stop, const std::stop_token& abandon = {},
                   const ReloadSource& reload = {});

  // The ticks' start from now on, for a runner made before it was known (a rig line held until
  // its gate opens). Called before Run, on the thread that runs it.
  void StartAt(std::chrono::steady_clock::time_point start) {
    if (ticks_) ticks_->start = start;
  }

  // Lets `control` reach the line's engine and silence it while Run goes on. Called before Run.
  void ControlledBy(std::shared_ptr<LineControl> control) { control_ = std::move(control); }

  // As LineRunner::Awake: whether the line's thread is at work, or woke up from its latest wait
  // less than `grace` late. From any thread.
  bool Awake(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds grace) const {
    return wake_.Awake(now, grace);
  }

 private:
  LineValues values_;  // with controls.hold set
  Answers answers_;
  std::optional<Schedule> ticks_;
  ExchangeReport onExchange_;
  LineRunner::TickReport onTick_;
  EventReport onEvent_;
  serial::SerialApi& api_;
  SenderState sender_{.sending = true, .buffer = {}};
  WakeDeadline wake_;
  std::shared_ptr<LineControl> control_;
};

// `values` with the port held for the run, as an answering line's always is.
LineValues HeldForTheRun(LineValues values);

}  // namespace brannoc::cli
