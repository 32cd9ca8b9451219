// One answering line of the command line: it holds its port for the run, reads what arrives, cuts
// requests with its rules' framing, answers them by its rules and writes each reply at its time;
// on the same thread it may tick (a message or template every interval), so that the port has one
// owner and a reply is never written into a message, nor a message into a reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "cli/running/answering_port.h"
#include "cli/running/line_runner.h"
#include "cli/running/period_stats.h"
#include "transmit/answer/answerer.h"
#include "transmit/answer/rules.h"

namespace brannoc::cli {

// One request and what became of it.
struct ExchangeRecord {
  std::uint64_t index = 0;  // from 0, in the order requests arrived
  answer::Exchange exchange;
  std::string requestEnd;  // the end bytes that closed the request, as received
  // The wall-clock time the request's last byte arrived.
  std::chrono::system_clock::time_point arrivedAt;
  // From the request's last byte arriving to the reply's first byte handed to the port; nullopt
  // when no reply was written.
  std::optional<std::chrono::nanoseconds> turnaround;
  // The reply's write, when one was made: its failure, if any.
  std::optional<PortWrite> write;
};

// How an answering line's run came out.
struct AnswerReport {
  // Requests, unmatched and error-queue counts of the whole run; per-rule counts of the rules in
  // force at the end.
  answer::AnswerCounts answers;
  answer::FramerCounts framing;
  std::uint64_t replies = 0;        // written whole
  std::uint64_t replyFailures = 0;  // writes that failed
  std::uint64_t readFailures = 0;   // reads or opens that failed (the port is opened again)
  std::uint64_t reloads = 0;
  std::optional<PeriodSummary> turnaround;  // median, p95 deviation from 0, worst
  LineCounts ticks;                         // when the line also ticks
  bool stopped = false;
  // Why the line's ticks ended before their schedule did: a replayed capture that no longer
  // reads as it did when it was checked. Empty otherwise.
  std::string failure;
};

class AnswerRunner {
 public:
  using ExchangeReport = std::function<void(const ExchangeRecord&)>;
  using EventReport = std::function<void(const LineEvent&)>;
  // Asked once per wake-up: new rules when a reload is due (and was read), nullopt otherwise.
  using ReloadSource = std::function<std::optional<answer::Rules>()>;

  // `values` (its line, controls and what a tick sends; the port is held whatever its controls
  // say) and `api` must outlive the runner. `ticks`: also tick on that schedule, every interval or
  // a capture's messages at their offsets; the line then ends with its ticks (their count, their
  // length, the end of a capture replayed without a loop), once the replies it owes are written.
  AnswerRunner(const LineValues& values, answer::Rules rules, std::optional<Schedule> ticks,
               ExchangeReport onExchange, LineRunner::TickReport onTick, EventReport onEvent,
               serial::SerialApi& api);

  // Answers (and ticks) on the calling thread until `stop`; a wait for bytes ends within
  // AnsweringPort::kLongestWait of it. A port that fails is closed and opened again after
  // AnsweringPort::kReopenPause.
  AnswerReport Run(std::stop_token stop, const ReloadSource& reload = {});

  // The ticks' start from now on, for a runner made before it was known (a rig line held until
  // its gate opens). Called before Run, on the thread that runs it.
  void StartAt(std::chrono::steady_clock::time_point start) {
    if (ticks_) ticks_->start = start;
  }

  // As LineRunner::Awake: whether the line's thread is at work, or woke up from its latest wait
  // less than `grace` late. From any thread.
  bool Awake(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds grace) const {
    return wake_.Awake(now, grace);
  }

 private:
  struct Pending;
  LineValues values_;  // with controls.hold set
  answer::Rules rules_;
  std::optional<Schedule> ticks_;
  ExchangeReport onExchange_;
  LineRunner::TickReport onTick_;
  EventReport onEvent_;
  serial::SerialApi& api_;
  SenderState sender_{.sending = true, .buffer = {}};
  WakeDeadline wake_;
};

// What the answering runners share: a time in milliseconds (to the microsecond) as a number and
// as "0.210 ms"; the wall-clock time of a steady-clock instant, by their offset now; the bits a
// character of `line` takes on the wire; bytes as lower-case hex digits, two a byte; `values` with
// the port held for the run, as an answering line's always is.
double Milliseconds(std::chrono::nanoseconds time);
std::string FixedMs(std::chrono::nanoseconds time);
std::chrono::system_clock::time_point WallTime(std::chrono::steady_clock::time_point at);
unsigned BitsPerCharacter(const LineSettings& line);
std::string HexBytes(std::string_view bytes);
LineValues HeldForTheRun(LineValues values);

// A request or reply for a text line: printable ASCII as it is, every other byte as \xNN (\r, \n
// and \t by their names).
std::string VisibleBytes(std::string_view bytes);

// An exchange for people: "14:03:07.250 *IDN? -> rule idn: "ACME,PS-1\n" in 0.210 ms".
std::string ExchangeLine(const ExchangeRecord& record);

// An exchange for machines: {"exchange" (from 1), "time", "request", "outcome", "by", "rule"
// (null when none), "bad_checksum", "reply" (null when none), "fault", "cut", "delay_ms",
// "turnaround_ms" (null when nothing was written), "error" {"call", "code", "text"} when the
// reply's write failed}.
nlohmann::ordered_json ExchangeJson(const ExchangeRecord& record);

// The end of an answering run for people and for machines.
std::string AnswerSummaryLine(const AnswerReport& report);
nlohmann::ordered_json AnswerSummaryJson(const AnswerReport& report);

// A transcript line in the capture format: a "hex" and "gap_ms" object (gap from the previous
// line's first byte; null for the first) marked with "direction": "in" for a request (its end
// bytes included), "out" for a reply, and the "time". CaptureReader reads it as a message.
nlohmann::ordered_json TranscriptLine(std::string_view bytes, bool in,
                                      std::chrono::system_clock::time_point at,
                                      std::optional<std::chrono::nanoseconds> gap);

}  // namespace brannoc::cli
