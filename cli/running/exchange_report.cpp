/*
 * Puts an answering line's exchanges and its closing report into words and JSON. The variant in a
 * record or report picks the text-rules or the Modbus form, and both forms share the helpers for
 * the reply's fate, timing and byte rendering. The engine's word for an outcome stands only while
 * the reply's write did not fail and the run did not end before it. The functions keep no state,
 * so they can be called in any order.
 */
#include "cli/running/exchange_report.h"

#include <cstdio>

#include "cli/replay/capture.h"
#include "transmit/clock_text.h"

namespace brannoc::cli {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::nanoseconds;
using Json = nlohmann::ordered_json;

std::string WhoAnswered(const answer::Exchange& exchange) {
  switch (exchange.by) {
    case answer::Exchange::By::Rule:
      return "rule " + exchange.ruleName;
    case answer::Exchange::By::ErrorQueue:
      return "error queue " + exchange.ruleName;
    case answer::Exchange::By::Nobody:
      break;
  }
  return "no rule";
}

// What became of the reply when it did not go out as the engine gave it: "reply not written
// (<why>)", "reply not sent (the run ended first)"; empty otherwise.
std::string ReplyMissed(const ExchangeRecord& record) {
  // The write is looked into only once WriteFailed has said yes, since a record without a write
  // holds none.
  if (WriteFailed(record)) return "reply not written (" + record.write->error.text + ")";
  if (record.unsent) return "reply not sent (the run ended first)";
  return {};
}

// The outcome as JSON gives it: the reply's fate overrides the engine's word.
std::string OutcomeWord(const ExchangeRecord& record, std::string_view engineWord) {
  if (WriteFailed(record)) return "failed";
  if (record.unsent) return "not-sent";
  return std::string(engineWord);
}

// Gives, for example, the clock time, then PING\r -> rule ping: "PONG\r" in 2.013 ms. After the
// colon comes the reason a reply was missed, else the reply, else the outcome's name. Faults, a
// bad checksum and skipped rules are added behind it, as they can accompany any of the three.
std::string RulesLine(const ExchangeRecord& record, const answer::Exchange& e) {
  std::string line =
      ClockTime(record.arrivedAt) + " " + VisibleBytes(e.request) + " -> " + WhoAnswered(e) + ": ";
  if (const std::string missed = ReplyMissed(record); !missed.empty())
    line += missed;
  else if (e.reply)
    line += "\"" + VisibleBytes(*e.reply) + "\"";
  else
    line += std::string(answer::OutcomeName(e.outcome));
  if (record.turnaround) line += " in " + FixedMs(*record.turnaround);
  if (e.fault != answer::ReplyFault::Kind::None)
    line += ", fault " + std::string(answer::FaultName(e.fault));
  if (e.badChecksum) line += ", bad checksum";
  for (const std::string& name : e.tooComplex)
    line += ", rule " + name + " skipped (too much work)";
  return line;
}

// The engine's description already covers the reply, so only a missed reply or its turnaround is
// added. Unlike the text-rules line, a missed reply shows no time here.
std::string ModbusLine(const ExchangeRecord& record, const modbus::Exchange& e) {
  std::string line = ClockTime(record.arrivedAt) + " " + modbus::Describe(e);
  if (const std::string missed = ReplyMissed(record); !missed.empty())
    line += ": " + missed;
  else if (record.turnaround)
    line += " in " + FixedMs(*record.turnaround);
  return line;
}

// The delay is the one the engine gave, the turnaround the one measured. A missing turnaround
// stays as null so that the key is there in each object, while the error key appears only for a
// failed write.
void AddTiming(Json& json, const ExchangeRecord& record, nanoseconds delay) {
  json["delay_ms"] = Milliseconds(delay);
  json["turnaround_ms"] =
      record.turnaround ? Json(Milliseconds(*record.turnaround)) : Json(nullptr);
  if (WriteFailed(record))
    json["error"] = {{"call", CallName(record.write->failedCall)},
                     {"code", record.write->error.code},
                     {"text", record.write->error.text}};
}

// Keys come out in the order they are set here, because the JSON type keeps insertion order.
// Absent values are written as null rather than left out, so objects of this kind share the same
// leading keys.
Json RulesJson(const ExchangeRecord& record, const answer::Exchange& e) {
  Json json;
  // Records count from 0, the output from 1: index 0 is exchange 1.
  json["exchange"] = record.index + 1;
  json["time"] = UtcTimestamp(record.arrivedAt, SecondFraction::Microseconds);
  json["request"] = e.request;
  json["outcome"] = OutcomeWord(record, answer::OutcomeName(e.outcome));
  json["by"] = answer::ByName(e.by);
  json["rule"] = e.by == answer::Exchange::By::Nobody ? Json(nullptr) : Json(e.ruleName);
  json["bad_checksum"] = e.badChecksum;
  json["reply"] = e.reply ? Json(*e.reply) : Json(nullptr);
  json["fault"] = answer::FaultName(e.fault);
  json["cut"] = e.cut;
  json["too_complex"] = e.tooComplex;
  AddTiming(json, record, e.delay);
  return json;
}

// An address range and its values for JSON; null for none.
Json RangeJson(const modbus::AddressRange& range, const std::vector<std::uint16_t>& values) {
  if (range.count == 0) return nullptr;
  return Json{{"address", range.first}, {"count", range.count}, {"values", values}};
}

// Modbus frames are binary, so request and reply are given as hex digits, where the text-rules
// object carries its bytes as strings. An empty reply means there was none and becomes null.
Json ModbusJson(const ExchangeRecord& record, const modbus::Exchange& e) {
  Json json;
  json["exchange"] = record.index + 1;
  json["time"] = UtcTimestamp(record.arrivedAt, SecondFraction::Microseconds);
  json["outcome"] = OutcomeWord(record, modbus::OutcomeName(e.outcome));
  json["slave"] = e.slave;
  json["function"] = e.function ? Json(modbus::FunctionName(*e.function)) : Json(nullptr);
  json["read"] = RangeJson(e.read, e.readValues);
  json["written"] = RangeJson(e.written, e.writtenValues);
  json["exception"] = e.exception ? Json(*e.exception) : Json(nullptr);
  json["fault"] = modbus::FaultName(e.fault);
  json["request"] = HexBytes(e.request);
  json["reply"] = e.reply.empty() ? Json(nullptr) : Json(HexBytes(e.reply));
  AddTiming(json, record, e.delay);
  return json;
}

// The Modbus outcomes a summary line names when they came, after the requests served.
constexpr modbus::Outcome kTrafficOutcomes[] = {
    modbus::Outcome::Broadcast, modbus::Outcome::OtherSlave, modbus::Outcome::OtherReply,
    modbus::Outcome::BadCrc,    modbus::Outcome::Short,      modbus::Outcome::Garbage};

// Requests and unmatched come from the engine, overlong and incomplete from the framer, and
// replies and failures from the runner. The numbers need not add up: a request can match and still
// get no reply written.
std::string CountsLine(const AnswerReport& report, const RulesCounts& counts) {
  const answer::AnswerCounts& a = counts.answers;
  std::string line = std::to_string(a.requests) + " requests" +
                     (report.stopped ? " (stopped)" : "") + ": " + std::to_string(report.replies) +
                     " replied, " + std::to_string(a.unmatched) + " unmatched, " +
                     std::to_string(report.replyFailures) + " replies failed, " +
                     std::to_string(counts.framing.overlong) + " overlong, " +
                     std::to_string(counts.framing.incomplete) + " incomplete";
  if (a.tooComplex > 0)
    line += ", " + std::to_string(a.tooComplex) + " rule matches stopped for too much work";
  return line;
}

// An exception is also a request served, so it is counted in both places: 10 answered and 2
// exceptions read as 12 requests served, 2 exceptions. Other traffic is named only when some came.
std::string CountsLine(const AnswerReport& report, const modbus::Counters& c) {
  std::string line =
      std::to_string(c.Of(modbus::Outcome::Answered) + c.Of(modbus::Outcome::Exception)) +
      " requests served" + (report.stopped ? " (stopped)" : "") + ": " +
      std::to_string(report.replies) + " replies, " +
      std::to_string(c.Of(modbus::Outcome::Exception)) + " exceptions, " +
      std::to_string(report.replyFailures) + " replies failed";
  for (const modbus::Outcome outcome : kTrafficOutcomes)
    if (c.Of(outcome) > 0)
      line +=
          ", " + std::to_string(c.Of(outcome)) + " " + std::string(modbus::OutcomeName(outcome));
  return line;
}

// The overload is picked by the type the report's variant holds; a new kind of counts needs its
// own here and in CountsLine.
void AddCounts(Json& summary, const RulesCounts& counts) {
  const answer::AnswerCounts& a = counts.answers;
  summary["requests"] = a.requests;
  summary["unmatched"] = a.unmatched;
  summary["error_queue"] = a.errorQueue;
  summary["overlong"] = counts.framing.overlong;
  summary["incomplete"] = counts.framing.incomplete;
  summary["too_complex"] = a.tooComplex;
}

void AddCounts(Json& summary, const modbus::Counters& c) {
  Json outcomes = Json::object();
  // The index doubles as the enumerator, so the outcomes have to run from 0 without gaps, in the
  // order of the counters' array. All outcomes are listed here, zeros included.
  for (std::size_t i = 0; i < modbus::kOutcomeCount; ++i)
    outcomes[std::string(modbus::OutcomeName(static_cast<modbus::Outcome>(i)))] = c.outcomes[i];
  summary["outcomes"] = std::move(outcomes);
  Json functions = Json::object();
  // Per function, zero counts are left out, so a reader has to take a missing outcome as 0.
  for (const auto& [code, counts] : c.byFunction) {
    Json byOutcome = Json::object();
    for (std::size_t i = 0; i < counts.size(); ++i)
      if (counts[i] > 0)
        byOutcome[std::string(modbus::OutcomeName(static_cast<modbus::Outcome>(i)))] = counts[i];
    functions[modbus::FunctionName(code)] = std::move(byOutcome);
  }
  summary["functions"] = std::move(functions);
}

}  // namespace

// Whatever is below a microsecond is cut off, not rounded: 2,005,999 ns gives 2.005. The division
// comes after the cut, so the fraction of a millisecond survives.
double Milliseconds(nanoseconds time) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(time).count()) /
         1e3;
}

// The three decimals match the microseconds Milliseconds keeps. The longest nanosecond count takes
// about 21 characters, which fits the buffer.
std::string FixedMs(nanoseconds time) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", Milliseconds(time));
  return text;
}

// A steady time has no calendar date, so its distance from now is carried over to the wall clock:
// 3 ms ago on one is 3 ms ago on the other. If the wall clock is set between that moment and this
// call, the result moves with it, so call it soon after the event.
std::chrono::system_clock::time_point WallTime(Steady::time_point at) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(at - Steady::now());
}

std::string HexBytes(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (const char c : bytes) {
    // The cast comes first because a plain char may be signed, and a byte from 0x80 up would then
    // give a negative index. Byte 0xa5 gives 10 and 5, written a5.
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return hex;
}

// Keeps a record on one line whatever its bytes. The backslash is doubled so that a real line
// feed, shown as \n, differs from a backslash followed by the letter n, shown as \\n. Bytes
// outside printable ASCII become two hex digits, as in \x1b.
std::string VisibleBytes(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r')
      text += "\\r";
    else if (c == '\n')
      text += "\\n";
    else if (c == '\t')
      text += "\\t";
    else if (c == '\\')
      text += "\\\\";
    else if (byte >= 0x20 && byte < 0x7f)
      text += c;
    else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      text += hex;
    }
  }
  return text;
}

std::string ExchangeLine(const ExchangeRecord& record) {
  if (const auto* e = std::get_if<answer::Exchange>(&record.exchange)) return RulesLine(record, *e);
  return ModbusLine(record, std::get<modbus::Exchange>(record.exchange));
}

Json ExchangeJson(const ExchangeRecord& record) {
  if (const auto* e = std::get_if<answer::Exchange>(&record.exchange)) return RulesJson(record, *e);
  return ModbusJson(record, std::get<modbus::Exchange>(record.exchange));
}

// Starts with the counts of the engine's kind and adds each further part only when there is
// something to tell, so an uneventful run gives a short line.
std::string AnswerSummaryLine(const AnswerReport& report) {
  std::string line = std::visit(
      [&report](const auto& counts) { return CountsLine(report, counts); }, report.counts);
  if (report.unsent > 0) line += ", " + std::to_string(report.unsent) + " replies not sent";
  if (report.readFailures > 0)
    line += ", " + std::to_string(report.readFailures) + " read failures";
  // The port error says more than that the port never opened, so only one of the two is shown.
  if (!report.portError.empty())
    line += "; " + report.portError;
  else if (report.neverOpened)
    line += "; the port never opened";
  if (!report.failure.empty()) line += "; ticks ended early: " + report.failure;
  if (report.ticks.ticks > 0)
    line += "; " + std::to_string(report.ticks.ticks) +
            " ticks: " + std::to_string(report.ticks.sent) + " sent, " +
            std::to_string(report.ticks.failed) + " failed";
  // The summary type is shared with tick periods; for turnarounds its worstDeviation field carries
  // the worst turnaround itself. If it is missing, this line shows 0.000 ms, where the JSON gives
  // null.
  if (report.turnaround)
    line += "; turnaround median " + FixedMs(report.turnaround->median) + ", p95 " +
            FixedMs(report.turnaround->p95) + ", worst " +
            FixedMs(report.turnaround->worstDeviation.value_or(nanoseconds::zero()));
  return line;
}

// Unlike the text line, this gives never_opened beside any port_error, and zero counts as well.
// Only port_error and failure are left out when empty. The whole sits under one summary key, which
// exchange objects do not have.
Json AnswerSummaryJson(const AnswerReport& report) {
  Json summary;
  std::visit([&summary](const auto& counts) { AddCounts(summary, counts); }, report.counts);
  summary["replied"] = report.replies;
  summary["reply_failures"] = report.replyFailures;
  summary["not_sent"] = report.unsent;
  summary["read_failures"] = report.readFailures;
  summary["reloads"] = report.reloads;
  summary["never_opened"] = report.neverOpened;
  if (!report.portError.empty()) summary["port_error"] = report.portError;
  // Tick counts appear for text-rules lines only, even when they are zero; a Modbus summary has no
  // such keys.
  if (std::holds_alternative<RulesCounts>(report.counts)) {
    summary["ticks"] = report.ticks.ticks;
    summary["ticks_sent"] = report.ticks.sent;
    summary["ticks_failed"] = report.ticks.failed;
  }
  if (!report.failure.empty()) summary["failure"] = report.failure;
  const auto& t = report.turnaround;
  summary["turnaround_median_ms"] = t ? Json(Milliseconds(t->median)) : Json(nullptr);
  summary["turnaround_p95_ms"] = t ? Json(Milliseconds(t->p95)) : Json(nullptr);
  summary["turnaround_worst_ms"] =
      t && t->worstDeviation ? Json(Milliseconds(*t->worstDeviation)) : Json(nullptr);
  summary["stopped"] = report.stopped;
  summary["exit_status"] = ExitStatusOf(report);
  return Json{{"summary", summary}};
}

// One piece of traffic in either direction. The gap is null when none is given, and the length
// counts raw bytes, so it is half the number of hex digits. The gap and hex keys use the shared
// capture constants, which keeps their names the same wherever those are used.
Json TranscriptLine(std::string_view bytes, bool in, std::chrono::system_clock::time_point at,
                    std::optional<nanoseconds> gap) {
  Json json;
  json["time"] = UtcTimestamp(at, SecondFraction::Microseconds);
  json["direction"] = in ? "in" : "out";
  json[std::string(kCaptureGap)] = gap ? Json(Milliseconds(*gap)) : Json(nullptr);
  json["length"] = bytes.size();
  json[std::string(kCaptureHex)] = HexBytes(bytes);
  return json;
}

}  // namespace brannoc::cli
