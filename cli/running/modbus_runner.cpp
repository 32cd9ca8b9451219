/*
 * Answers as the slaves of a Modbus declaration on one serial line and puts what happened into
 * words for people and JSON for machines. One loop on the calling thread reads bytes, feeds them
 * to the slave engine, and queues the exchanges that come back by the time each falls due.
 * Exchanges that have come due leave the queue at the top of a later turn: the reply, if there is
 * one, is written, and then the exchange is reported. The functions after the loop only format the
 * records and totals it produced.
 */
#include "cli/running/modbus_runner.h"

#include <algorithm>
#include <map>
#include <utility>

#include "cli/running/tick_wait.h"
#include "transmit/clock_text.h"

namespace brannoc::cli {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::nanoseconds;
using Json = nlohmann::ordered_json;

// A record without a write result, such as a request that calls for no reply, does not count as
// failed; only a write that was tried and names a failing call does.
bool WriteFailed(const ModbusRecord& record) {
  return record.write && record.write->failedCall != SerialCall::None;
}

// An address range and its values for JSON; null for none.
Json RangeJson(const modbus::AddressRange& range, const std::vector<std::uint16_t>& values) {
  // A count of zero marks an exchange that touched no range, so the address is not shown even
  // though it holds a number.
  if (range.count == 0) return nullptr;
  return Json{{"address", range.first}, {"count", range.count}, {"values", values}};
}

}  // namespace

ModbusRunner::ModbusRunner(const LineValues& values, modbus::LineDeclaration declaration,
                           Report onExchange, EventReport onEvent, serial::SerialApi& api)
    : values_(HeldForTheRun(values)),
      declaration_(std::move(declaration)),
      onExchange_(std::move(onExchange)),
      onEvent_(std::move(onEvent)),
      api_(api) {}

// Leaves its loop only on a stop request. A reload is asked for once a turn, before the due
// replies are written, so replies already queued still go out as the earlier declaration made
// them.
ModbusReport ModbusRunner::Run(const std::stop_token& stop, const ReloadSource& reload) {
  [[maybe_unused]] const PreciseWakeups precise;
  ModbusReport report;
  const LineSettings& line = values_.line;
  const Steady::time_point start = Steady::now();
  modbus::ModbusLine slaves(declaration_,
                            modbus::TimingFor(static_cast<std::uint32_t>(line.baudRate),
                                              BitsPerCharacter(line), declaration_.silenceFloor),
                            start, std::chrono::system_clock::now());
  // The interval is zero because a turnaround has no nominal period to be measured against.
  WholeRunPeriods turnarounds(nanoseconds::zero());
  // Pieces by when their reply is due (at once for those without): equal times keep their order,
  // so that they are reported in the order they end.
  std::multimap<Steady::time_point, ModbusRecord> pending;
  std::uint64_t pieces = 0;
  AnsweringPort port(values_, stop, wake_, onEvent_, api_);
  std::string bytes;

  // Numbers exchanges in the order the engine hands them over, which need not be the order they
  // are reported in. If exchange 0 has a reply due in 50 ms and exchange 1 has none, exchange 1 is
  // reported first.
  const auto take = [&](std::vector<modbus::Exchange> exchanges) {
    for (modbus::Exchange& exchange : exchanges) {
      ModbusRecord record{.index = pieces++,
                          .exchange = std::move(exchange),
                          .arrivedAt = {},
                          .turnaround = std::nullopt,
                          .write = std::nullopt};
      record.arrivedAt = WallTime(record.exchange.requestEnd);
      // An exchange without a reply falls due when its request ended, which has already passed, so
      // the next turn reports it.
      const Steady::time_point due =
          record.exchange.reply.empty() ? record.exchange.requestEnd : record.exchange.SendAt();
      pending.emplace(due, std::move(record));
    }
  };
  // Works against the one `now` it is given, so a reply that comes due during a slow write waits
  // for the next turn, after the port has been read again. The stop token is checked before each
  // record, so a stop request prevents further writes.
  const auto writeDueReplies = [&](Steady::time_point now) {
    while (!pending.empty() && pending.begin()->first <= now && !stop.stop_requested()) {
      // The record is moved out before its entry is erased, since erasing destroys what the map
      // still holds.
      ModbusRecord record = std::move(pending.begin()->second);
      pending.erase(pending.begin());
      if (!record.exchange.reply.empty()) {
        // Taken just before the write, so it covers the wait since the request's last byte but not
        // the time the write takes. It is set even when the write then fails, but only successful
        // writes enter the summary.
        record.turnaround = Steady::now() - record.exchange.requestEnd;
        record.write = port.Write(record.exchange.reply);
        if (WriteFailed(record)) {
          ++report.replyFailures;
        } else {
          ++report.replies;
          turnarounds.Add(*record.turnaround);
        }
      }
      if (onExchange_) onExchange_(record);
    }
  };

  while (!stop.stop_requested()) {
    if (reload) {
      if (auto fresh = reload()) {
        slaves.Reload(std::move(*fresh));
        ++report.reloads;
        if (onEvent_) onEvent_({LineEvent::Kind::RulesReloaded, "Modbus declaration reloaded"});
      }
    }
    writeDueReplies(Steady::now());
    // Sleep in the read until the first of: a reply due, the silence rule, the longest wait.
    Steady::time_point wake = Steady::now() + AnsweringPort::kLongestWait;
    // The map is sorted by due time, so its first entry is the earliest reply. Without this bound
    // the read could sleep past it and the reply would go out late.
    if (!pending.empty()) wake = std::min(wake, pending.begin()->first);
    if (const auto silence = slaves.WakeAt()) wake = std::min(wake, *silence);
    const AnsweringPort::Arrival arrival = port.ReadUntil(wake, bytes);
    // What was on its way when the port failed is garbage to the frames after it: the silence of
    // the pause lets the slaves settle it.
    take(bytes.empty() ? slaves.Wake(arrival.at) : slaves.Feed(bytes, arrival.at));
  }
  report.stopped = true;
  port.Close();
  report.counts = slaves.Counts();
  report.readFailures = port.ReadFailures();
  report.turnaround = turnarounds.Summarize();
  return report;
}

// The failure is tested first because a failed write also has a turnaround, which would otherwise
// be printed as if the reply had gone out.
std::string ModbusLineText(const ModbusRecord& record) {
  std::string line = ClockTime(record.arrivedAt) + " " + modbus::Describe(record.exchange);
  if (WriteFailed(record))
    line += ": reply not written (" + record.write->error.text + ")";
  else if (record.turnaround)
    line += " in " + FixedMs(*record.turnaround);
  return line;
}

Json ModbusJson(const ModbusRecord& record) {
  const modbus::Exchange& e = record.exchange;
  Json json;
  // The index counts from 0 and the output from 1, so index 0 is shown as exchange 1.
  json["exchange"] = record.index + 1;
  json["time"] = UtcTimestamp(record.arrivedAt, SecondFraction::Microseconds);
  // A failed write replaces the engine's own outcome name here; the remaining fields still
  // describe the exchange as the engine settled it.
  json["outcome"] = WriteFailed(record) ? "failed" : std::string(modbus::OutcomeName(e.outcome));
  json["slave"] = e.slave;
  json["function"] = e.function ? Json(modbus::FunctionName(*e.function)) : Json(nullptr);
  json["read"] = RangeJson(e.read, e.readValues);
  json["written"] = RangeJson(e.written, e.writtenValues);
  json["exception"] = e.exception ? Json(*e.exception) : Json(nullptr);
  json["fault"] = modbus::FaultName(e.fault);
  json["request"] = HexBytes(e.request);
  json["reply"] = e.reply.empty() ? Json(nullptr) : Json(HexBytes(e.reply));
  json["delay_ms"] = Milliseconds(e.delay);
  json["turnaround_ms"] =
      record.turnaround ? Json(Milliseconds(*record.turnaround)) : Json(nullptr);
  if (WriteFailed(record))
    json["error"] = {{"call", CallName(record.write->failedCall)},
                     {"code", record.write->error.code},
                     {"text", record.write->error.text}};
  return json;
}

// Served requests are the answered ones plus the exceptions: 8 answered and 2 exceptions give "10
// requests served" and "2 exceptions". Replies are counted by their writes instead, so the two
// figures can differ. The rarer outcomes are named only when they occurred.
std::string ModbusSummaryLine(const ModbusReport& report) {
  const modbus::Counters& c = report.counts;
  std::string line =
      std::to_string(c.Of(modbus::Outcome::Answered) + c.Of(modbus::Outcome::Exception)) +
      " requests served" + (report.stopped ? " (stopped)" : "") + ": " +
      std::to_string(report.replies) + " replies, " +
      std::to_string(c.Of(modbus::Outcome::Exception)) + " exceptions, " +
      std::to_string(report.replyFailures) + " replies failed";
  for (const modbus::Outcome outcome :
       {modbus::Outcome::Broadcast, modbus::Outcome::OtherSlave, modbus::Outcome::OtherReply,
        modbus::Outcome::BadCrc, modbus::Outcome::Short, modbus::Outcome::Garbage})
    if (c.Of(outcome) > 0)
      line +=
          ", " + std::to_string(c.Of(outcome)) + " " + std::string(modbus::OutcomeName(outcome));
  if (report.readFailures > 0)
    line += ", " + std::to_string(report.readFailures) + " read failures";
  if (report.turnaround)
    line += "; turnaround median " + FixedMs(report.turnaround->median) + ", p95 " +
            FixedMs(report.turnaround->p95) + ", worst " +
            FixedMs(report.turnaround->worstDeviation.value_or(nanoseconds::zero()));
  return line;
}

Json ModbusSummaryJson(const ModbusReport& report) {
  const modbus::Counters& c = report.counts;
  Json summary;
  Json outcomes = Json::object();
  // Every outcome is listed here, zeros included, so that a reader finds the same keys in each
  // summary; the per-function objects below leave zeros out.
  for (std::size_t i = 0; i < modbus::kOutcomeCount; ++i)
    outcomes[std::string(modbus::OutcomeName(static_cast<modbus::Outcome>(i)))] = c.outcomes[i];
  summary["outcomes"] = std::move(outcomes);
  Json functions = Json::object();
  for (const auto& [code, counts] : c.byFunction) {
    Json byOutcome = Json::object();
    for (std::size_t i = 0; i < counts.size(); ++i)
      if (counts[i] > 0)
        byOutcome[std::string(modbus::OutcomeName(static_cast<modbus::Outcome>(i)))] = counts[i];
    functions[modbus::FunctionName(code)] = std::move(byOutcome);
  }
  summary["functions"] = std::move(functions);
  summary["replied"] = report.replies;
  summary["reply_failures"] = report.replyFailures;
  summary["read_failures"] = report.readFailures;
  summary["reloads"] = report.reloads;
  const auto& t = report.turnaround;
  summary["turnaround_median_ms"] = t ? Json(Milliseconds(t->median)) : Json(nullptr);
  summary["turnaround_p95_ms"] = t ? Json(Milliseconds(t->p95)) : Json(nullptr);
  // A missing worst value becomes null here, whereas the text summary prints it as zero.
  summary["turnaround_worst_ms"] =
      t && t->worstDeviation ? Json(Milliseconds(*t->worstDeviation)) : Json(nullptr);
  summary["stopped"] = report.stopped;
  return Json{{"summary", summary}};
}

}  // namespace brannoc::cli
