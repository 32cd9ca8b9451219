#include "cli/running/answer_runner.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "cli/running/due_ticks.h"
#include "cli/running/tick_wait.h"
#include "platform/serial/wire_frame.h"
#include "transmit/clock_text.h"

namespace brannoc::cli {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::nanoseconds;
using Json = nlohmann::ordered_json;

}  // namespace

double Milliseconds(nanoseconds time) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(time).count()) /
         1e3;
}

std::string FixedMs(nanoseconds time) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", Milliseconds(time));
  return text;
}

std::chrono::system_clock::time_point WallTime(Steady::time_point at) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(at - Steady::now());
}

unsigned BitsPerCharacter(const LineSettings& line) {
  return static_cast<unsigned>(serial::WireBits(line.frame));
}

std::string HexBytes(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (const char c : bytes) {
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return hex;
}

LineValues HeldForTheRun(LineValues values) {
  values.controls.hold = true;
  return values;
}

// A reply waiting for its time.
struct AnswerRunner::Pending {
  ExchangeRecord record;
  Steady::time_point last;  // the request's last byte
};

AnswerRunner::AnswerRunner(const LineValues& values, answer::Rules rules,
                           std::optional<Schedule> ticks, ExchangeReport onExchange,
                           LineRunner::TickReport onTick, EventReport onEvent,
                           serial::SerialApi& api)
    : values_(HeldForTheRun(values)),
      rules_(std::move(rules)),
      ticks_(std::move(ticks)),
      onExchange_(std::move(onExchange)),
      onTick_(std::move(onTick)),
      onEvent_(std::move(onEvent)),
      api_(api) {}

AnswerReport AnswerRunner::Run(std::stop_token stop, const ReloadSource& reload) {
  [[maybe_unused]] const PreciseWakeups precise;
  AnswerReport report;
  const LineSettings& line = values_.line;
  const auto framingOf = [&line](const answer::Rules& rules) {
    return answer::LineFraming(rules, static_cast<std::uint32_t>(line.baudRate),
                               BitsPerCharacter(line));
  };
  answer::Framer framer(framingOf(rules_));
  answer::Answerer answerer(rules_);
  WholeRunPeriods turnarounds(nanoseconds::zero());
  answer::AnswerCounts earlier;  // of the rules before the last reload
  // Exchanges by when their reply is due (at once for those without): equal times keep their
  // order.
  std::multimap<Steady::time_point, Pending> pending;
  std::uint64_t requests = 0;
  const Steady::time_point start = ticks_ && ticks_->start ? *ticks_->start : Steady::now();
  std::optional<DueTicks> ticks;
  std::optional<DueTick> nextTick;
  std::uint64_t tickIndex = 0;
  if (ticks_) nextTick = ticks.emplace(*ticks_).Next(0);
  AnsweringPort port(values_, stop, wake_, onEvent_, api_);
  std::string bytes;

  const auto publish = [&](ExchangeRecord& record) {
    if (record.turnaround) turnarounds.Add(*record.turnaround);
    if (onExchange_) onExchange_(record);
  };
  const auto writeDueReplies = [&](Steady::time_point now) {
    while (!pending.empty() && pending.begin()->first <= now && !stop.stop_requested()) {
      Pending reply = std::move(pending.begin()->second);
      pending.erase(pending.begin());
      if (reply.record.exchange.reply) {
        const Steady::time_point began = Steady::now();
        reply.record.turnaround = began - reply.last;
        reply.record.write = port.Write(*reply.record.exchange.reply);
        if (reply.record.write->failedCall == SerialCall::None)
          ++report.replies;
        else
          ++report.replyFailures;
      }
      publish(reply.record);
    }
  };
  const auto publishTick = [&](const TickRecord& record) {
    ++report.ticks.ticks;
    CountResult(report.ticks, record.outcome.result);
    if (onTick_) onTick_(record);
  };
  const auto runDueTick = [&](Steady::time_point now) {
    if (!nextTick || start + nextTick->due > now) return;
    TickRecord record{
        .index = tickIndex, .due = nextTick->due, .started = now - start, .outcome = {}};
    record.outcome = port.Tick(sender_, std::move(nextTick->message));
    record.duration = Steady::now() - now;
    if (ticks_->replay) record.lateness = record.started - record.due;
    publishTick(record);
    // What fell due while this tick went out is skipped as on a line that only ticks.
    ++tickIndex;
    nextTick = ticks->SkipLate(
        tickIndex, ticks->Next(tickIndex), start, Steady::now(), stop,
        [&](std::uint64_t index, const DueTick& late) {
          TickRecord skipped{
              .index = index, .due = late.due, .started = late.due, .outcome = SkippedTick(line)};
          skipped.outcome.startedAt = WallTime(start + late.due);
          publishTick(skipped);
        });
  };
  const auto takeFrames = [&](const std::vector<answer::Frame>& frames) {
    for (const answer::Frame& frame : frames) {
      if (frame.kind != answer::Frame::Kind::Request) continue;
      ExchangeRecord record;
      record.index = requests++;
      record.arrivedAt = WallTime(frame.last);
      record.requestEnd = frame.end;
      record.exchange = answerer.Answer(frame.bytes, record.arrivedAt);
      // Every exchange waits its turn, those without a reply too, so that they are reported in
      // the order they end.
      const Steady::time_point due =
          frame.last + (record.exchange.reply ? record.exchange.delay : nanoseconds::zero());
      pending.emplace(due, Pending{std::move(record), frame.last});
    }
  };

  for (;;) {
    if (stop.stop_requested()) {
      report.stopped = true;
      break;
    }
    // A line whose ticks have ended (their count, their length, a replay's end) ends once the
    // replies it owes are written.
    if (ticks_ && !nextTick && pending.empty()) break;
    if (reload) {
      if (auto fresh = reload()) {
        rules_ = std::move(*fresh);
        // The answerer's counts start again with new rules; the run's totals go on.
        earlier.requests += answerer.Counts().requests;
        earlier.unmatched += answerer.Counts().unmatched;
        earlier.errorQueue += answerer.Counts().errorQueue;
        answerer.Reload(rules_);
        framer = answer::Framer(framingOf(rules_));
        ++report.reloads;
        if (onEvent_)
          onEvent_({LineEvent::Kind::RulesReloaded, "rules reloaded from " + rules_.source});
      }
    }
    writeDueReplies(Steady::now());
    runDueTick(Steady::now());

    // Sleep in the read until the first of: a reply due, a tick due, the framer's silence, the
    // longest wait.
    Steady::time_point wake = Steady::now() + AnsweringPort::kLongestWait;
    if (!pending.empty()) wake = std::min(wake, pending.begin()->first);
    if (nextTick) wake = std::min(wake, start + nextTick->due);
    if (const auto deadline = framer.Deadline()) wake = std::min(wake, *deadline);
    const AnsweringPort::Arrival arrival = port.ReadUntil(wake, bytes);
    if (arrival.failed) {
      // Requests cut short by the failure are dropped with the bytes they had.
      framer = answer::Framer(framingOf(rules_));
    } else if (!bytes.empty()) {
      takeFrames(framer.Feed(bytes, arrival.at));
    } else if (const auto expired = framer.Expire(arrival.at)) {
      takeFrames({*expired});
    }
  }
  port.Close();
  report.answers = answerer.Counts();
  report.answers.requests += earlier.requests;
  report.answers.unmatched += earlier.unmatched;
  report.answers.errorQueue += earlier.errorQueue;
  report.framing = framer.Counts();
  report.readFailures = port.ReadFailures();
  report.turnaround = turnarounds.Summarize();
  if (ticks) report.failure = ticks->Failure();
  return report;
}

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

namespace {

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

bool WriteFailed(const ExchangeRecord& record) {
  return record.write && record.write->failedCall != SerialCall::None;
}

}  // namespace

std::string ExchangeLine(const ExchangeRecord& record) {
  const answer::Exchange& e = record.exchange;
  std::string line =
      ClockTime(record.arrivedAt) + " " + VisibleBytes(e.request) + " -> " + WhoAnswered(e) + ": ";
  if (WriteFailed(record))
    line += "reply not written (" + record.write->error.text + ")";
  else if (e.reply)
    line += "\"" + VisibleBytes(*e.reply) + "\"";
  else
    line += std::string(answer::OutcomeName(e.outcome));
  if (record.turnaround) line += " in " + FixedMs(*record.turnaround);
  if (e.fault != answer::ReplyFault::Kind::None)
    line += ", fault " + std::string(answer::FaultName(e.fault));
  if (e.badChecksum) line += ", bad checksum";
  return line;
}

Json ExchangeJson(const ExchangeRecord& record) {
  const answer::Exchange& e = record.exchange;
  Json json;
  json["exchange"] = record.index + 1;
  json["time"] = UtcTimestamp(record.arrivedAt, SecondFraction::Microseconds);
  json["request"] = e.request;
  json["outcome"] = WriteFailed(record) ? "failed" : std::string(answer::OutcomeName(e.outcome));
  json["by"] = e.by == answer::Exchange::By::Rule         ? "rule"
               : e.by == answer::Exchange::By::ErrorQueue ? "error_queue"
                                                          : "nobody";
  json["rule"] = e.by == answer::Exchange::By::Nobody ? Json(nullptr) : Json(e.ruleName);
  json["bad_checksum"] = e.badChecksum;
  json["reply"] = e.reply ? Json(*e.reply) : Json(nullptr);
  json["fault"] = answer::FaultName(e.fault);
  json["cut"] = e.cut;
  json["delay_ms"] = Milliseconds(e.delay);
  json["turnaround_ms"] =
      record.turnaround ? Json(Milliseconds(*record.turnaround)) : Json(nullptr);
  if (WriteFailed(record))
    json["error"] = {{"call", CallName(record.write->failedCall)},
                     {"code", record.write->error.code},
                     {"text", record.write->error.text}};
  return json;
}

std::string AnswerSummaryLine(const AnswerReport& report) {
  const answer::AnswerCounts& a = report.answers;
  std::string line = std::to_string(a.requests) + " requests" +
                     (report.stopped ? " (stopped)" : "") + ": " + std::to_string(report.replies) +
                     " replied, " + std::to_string(a.unmatched) + " unmatched, " +
                     std::to_string(report.replyFailures) + " replies failed, " +
                     std::to_string(report.framing.overlong) + " overlong, " +
                     std::to_string(report.framing.incomplete) + " incomplete";
  if (report.readFailures > 0)
    line += ", " + std::to_string(report.readFailures) + " read failures";
  if (!report.failure.empty()) line += "; ticks ended early: " + report.failure;
  if (report.ticks.ticks > 0)
    line += "; " + std::to_string(report.ticks.ticks) +
            " ticks: " + std::to_string(report.ticks.sent) + " sent, " +
            std::to_string(report.ticks.failed) + " failed";
  if (report.turnaround)
    line += "; turnaround median " + FixedMs(report.turnaround->median) + ", p95 " +
            FixedMs(report.turnaround->p95) + ", worst " +
            FixedMs(report.turnaround->worstDeviation.value_or(nanoseconds::zero()));
  return line;
}

Json AnswerSummaryJson(const AnswerReport& report) {
  const answer::AnswerCounts& a = report.answers;
  Json summary;
  summary["requests"] = a.requests;
  summary["replied"] = report.replies;
  summary["unmatched"] = a.unmatched;
  summary["error_queue"] = a.errorQueue;
  summary["reply_failures"] = report.replyFailures;
  summary["overlong"] = report.framing.overlong;
  summary["incomplete"] = report.framing.incomplete;
  summary["read_failures"] = report.readFailures;
  summary["reloads"] = report.reloads;
  summary["ticks"] = report.ticks.ticks;
  summary["ticks_sent"] = report.ticks.sent;
  summary["ticks_failed"] = report.ticks.failed;
  if (!report.failure.empty()) summary["failure"] = report.failure;
  const auto& t = report.turnaround;
  summary["turnaround_median_ms"] = t ? Json(Milliseconds(t->median)) : Json(nullptr);
  summary["turnaround_p95_ms"] = t ? Json(Milliseconds(t->p95)) : Json(nullptr);
  summary["turnaround_worst_ms"] =
      t && t->worstDeviation ? Json(Milliseconds(*t->worstDeviation)) : Json(nullptr);
  summary["stopped"] = report.stopped;
  return Json{{"summary", summary}};
}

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
