/*
 * Turns tick records and line reports into text or JSON and writes them out a whole line at a
 * time. TickPrinter picks the form by its mode, has ShownNotes decide whether a text tick carries
 * its note, and hands the finished line to Write, where the first failure is kept and ends all
 * further output. WithOutputChecked belongs after the last write, as it clears the stream's error
 * state.
 */
#include "cli/running/tick_report.h"

#include <cerrno>
#include <cstdio>

#include "cli/process/exit_status.h"
#include "cli/process/json_text.h"
#include "platform/file_text.h"
#include "transmit/clock_text.h"

namespace brannoc::cli {
namespace {

using namespace std::chrono;
using Json = nlohmann::ordered_json;

// A deviation of a summary; the sender's summaries always have theirs (an interval is known).
nanoseconds Deviation(const std::optional<nanoseconds>& deviation) {
  return deviation.value_or(nanoseconds{0});
}

double Milliseconds(nanoseconds time) {
  return static_cast<double>(time.count()) / 1e6;
}

// Milliseconds to the microsecond, as a JSON number.
Json MillisecondsJson(nanoseconds time) {
  // The cast cuts off rather than rounds: 200004567 ns gives 200.004 here, while Fixed, which
  // rounds, gives 200.005 for the same time.
  return static_cast<double>(duration_cast<microseconds>(time).count()) / 1e3;
}

std::string Plural(std::uint64_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string Fixed(double value) {
  char text[32];
  // A 64-bit count of nanoseconds has at most 13 digits of milliseconds before the point, so it
  // fits 32 bytes with room to spare.
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

}  // namespace

std::string TickLine(const TickRecord& record, bool withNote) {
  std::string line = AtClockTime(record.outcome.startedAt, Describe(record.outcome));
  if (withNote) line += "; note: " + record.outcome.note;
  return ControlsEscaped(line);
}

bool ShownNotes::FirstTime(const std::string& line, const std::string& note) {
  const std::lock_guard lock(mutex_);
  // An empty note stops at the first test and is not stored. The `second` of emplace is true just
  // for a pair not yet in the set, so test and record are one step under the lock.
  return !note.empty() && shown_.emplace(line, note).second;
}

Json TickJson(const TickRecord& record) {
  const TickOutcome& o = record.outcome;
  Json tick;
  tick["tick"] = record.index + 1;
  tick["outcome"] = ResultName(o.result);
  tick["failed"] = IsFailure(o.result);
  tick["message"] = Describe(o);
  tick["time"] = UtcTimestamp(o.startedAt, SecondFraction::Microseconds);
  tick["scheduled_ms"] = MillisecondsJson(record.due);
  tick["started_ms"] = MillisecondsJson(record.started);
  tick["port"] = o.line.portName;
  tick["device"] = o.device;
  tick["baud"] = o.line.baudRate;
  tick["frame"] = FrameName(o.line);
  tick["bytes_written"] = o.bytesWritten;
  tick["bytes_total"] = o.bytesTotal;
  tick["on_wire_ms"] = MillisecondsJson(o.elapsed);
  if (IsFailure(o.result)) {
    tick["error"] = {
        {"call", CallName(o.failedCall)}, {"code", o.error.code}, {"text", o.error.text}};
  }
  if (!o.detail.empty()) tick["detail"] = o.detail;
  if (!o.error.advice.empty()) tick["advice"] = o.error.advice;
  if (!o.note.empty()) tick["note"] = o.note;
  if (o.reopenedAfter) tick["reopened_after"] = ResultName(*o.reopenedAfter);
  return tick;
}

std::string SummaryLine(const LineReport& report, std::optional<milliseconds> interval) {
  const LineCounts& c = report.counts;
  std::string line = Plural(c.ticks, "tick") + (report.stopped ? " (stopped)" : "") + ": " +
                     std::to_string(c.sent) + " sent, " + std::to_string(c.skipped) + " skipped, " +
                     std::to_string(c.failed) + " failed";
  if (c.reopened > 0) line += ", " + std::to_string(c.reopened) + " reopened";
  if (report.period && interval) {
    line += "; period median " + Fixed(Milliseconds(report.period->median)) +
            " ms, p95 deviation " + Fixed(Milliseconds(Deviation(report.period->p95Deviation))) +
            " ms from " + std::to_string(interval->count()) + " ms";
  }
  if (const auto& late = report.replayLateness) {
    line += "; replay late by median " + Fixed(Milliseconds(late->median)) + " ms, p95 " +
            Fixed(Milliseconds(Deviation(late->p95Deviation))) + " ms, worst " +
            Fixed(Milliseconds(Deviation(late->worstDeviation))) +
            " ms against the recorded offsets";
  }
  if (!report.failure.empty()) line += "; ended early: " + report.failure;
  return ControlsEscaped(line);
}

Json SummaryJson(const LineReport& report, std::optional<milliseconds> interval) {
  const LineCounts& c = report.counts;
  Json summary;
  summary["ticks"] = c.ticks;
  summary["sent"] = c.sent;
  summary["skipped"] = c.skipped;
  summary["failed"] = c.failed;
  summary["reopened"] = c.reopened;
  summary["interval_ms"] = interval ? Json(interval->count()) : Json(nullptr);
  summary["period_median_ms"] = report.period ? MillisecondsJson(report.period->median) : nullptr;
  summary["period_p95_deviation_ms"] =
      report.period ? MillisecondsJson(Deviation(report.period->p95Deviation)) : nullptr;
  // With no period measured this is 0 while the two figures above are null, so a reader can tell
  // "not measured" from a deviation of zero.
  summary["periods"] = report.period ? report.period->periods : 0;
  if (const auto& late = report.replayLateness) {
    summary["replay_late_median_ms"] = MillisecondsJson(late->median);
    summary["replay_late_p95_ms"] = MillisecondsJson(Deviation(late->p95Deviation));
    summary["replay_late_worst_ms"] = MillisecondsJson(Deviation(late->worstDeviation));
  }
  summary["stopped"] = report.stopped;
  if (!report.failure.empty()) summary["failure"] = report.failure;
  summary["exit_status"] = ExitStatusOf(report);
  return Json{{"summary", summary}};
}

void TickPrinter::Tick(const TickRecord& record) {
  // FirstTime also marks the note as shown, so it is called in text mode alone. Every tick passes
  // the same line name, which makes a note appear once per printer.
  if (mode_ == OutputMode::Text) Write(TickLine(record, notes_.FirstTime({}, record.outcome.note)));
  if (mode_ == OutputMode::Json) Write(JsonText(TickJson(record)));
}

void TickPrinter::Summary(const LineReport& report, std::optional<milliseconds> interval) {
  // Quiet shares the text branch here, while Tick writes nothing for it.
  if (mode_ == OutputMode::Json)
    Write(JsonText(SummaryJson(report, interval)));
  else
    Write(SummaryLine(report, interval));
}

void TickPrinter::Write(const std::string& line) {
  std::unique_lock lock(mutex_);
  if (outputError_ != 0) return;
  outputError_ = WriteFlushed(out_, line + '\n');
  if (outputError_ == 0 || !onFailure_) return;
  // The callback runs without the lock, since it may call OutputError, which takes the same
  // non-recursive mutex and would deadlock. The kept error turns later calls back at the check
  // above, so the callback runs once at most.
  lock.unlock();
  onFailure_(outputError_);
}

int TickPrinter::OutputError() const {
  const std::lock_guard lock(mutex_);
  return outputError_;
}

std::string ControlsEscaped(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    // Plain char may be signed, so without the cast the bytes of UTF-8 text from 0x80 up would be
    // negative and count as controls.
    if (static_cast<unsigned char>(c) >= 0x20) {
      escaped += c;
      continue;
    }
    // JSON's own escapes for the control characters, \u00XX for the rest.
    const std::string json = JsonText(Json(std::string(1, c)));
    // JsonText gives the character in quotes, which are cut off: a line feed comes as four
    // characters (quote, backslash, n, quote) and the middle two are kept.
    escaped += json.substr(1, json.size() - 2);
  }
  return escaped;
}

int WriteFlushed(std::ostream& out, std::string_view text) {
  if (!out) return EIO;
  // Cleared first so that an errno left by an earlier call is not taken for this write's. If it is
  // still 0 after a failure, EIO stands in, as 0 would mean success.
  errno = 0;
  out << text << std::flush;
  if (out) return 0;
  return errno != 0 ? errno : EIO;
}

int OutputFailed(int error, std::ostream& err) {
  err << "brannoc-cli: cannot write to standard output";
  if (error != 0) err << ": " << ErrnoText(error);
  err << std::endl;
  return kOutputFailed;
}

int WithOutputChecked(int status, std::ostream& out, std::ostream& err) {
  if (status == kOutputFailed) return status;
  const bool failedBefore = !out;
  // A stream that failed before tells no reason; flushing once more what the C library still
  // holds fails again with it.
  out.clear();
  const int error = WriteFlushed(out, "");
  if (error == 0 && !failedBefore) return status;
  return OutputFailed(failedBefore ? 0 : error, err);
}

}  // namespace brannoc::cli
