/*
 * Renders the state of the watched lines and of the process as two texts, metrics in the
 * exposition format and a JSON document. A snapshot is taken first, and both renderers work from
 * it, so that one answer uses one state per line and one time for its ages. The metrics come from
 * a table whose rows each carry the function that writes their samples; the JSON is built line by
 * line as an ordered object. Both decide by the same tests which lines answer and which replay, so
 * a change to such a test belongs in both.
 */
#include "cli/status/status_texts.h"

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <utility>

#include "brannoc/version.h"
#include "cli/process/json_text.h"
#include "cli/running/tick_report.h"
#include "transmit/clock_text.h"

namespace brannoc::cli {
namespace {

using namespace std::chrono;
using Json = nlohmann::ordered_json;
using Label = std::pair<std::string_view, std::string_view>;

// A number as the exposition format takes it: the shortest text that reads back the same, without
// an exponent, so that a bucket's bound reads as client libraries write it (le="0.0001").
std::string Number(double value) {
  // Infinities and NaN are settled first because to_chars would write them as "inf" and "nan", not
  // in the spelling used here.
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  // The room suffices for any finite double, so the error code of to_chars is not looked at: the
  // largest has 309 digits before the point, and 5e-324 takes 326 characters.
  char text[400];  // the longest fixed form of a double
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr;
  return std::string(text, end);
}

// The floating duration keeps the fraction: 1500 ms after the epoch gives 1.5, where a
// whole-second cast would give 1.
double UnixSeconds(system_clock::time_point time) {
  return duration<double>(time.time_since_epoch()).count();
}

// Writes one metric family after another: its HELP and TYPE lines, then its samples.
class MetricWriter {
 public:
  // Must come before the family's samples: Sample takes the name from what is stored here.
  void Family(std::string_view name, std::string_view help, std::string_view type) {
    name_ = name;
    Append("# HELP ", name, " ");
    // Only line breaks and backslashes are escaped in a help text; a double quote stays as it is,
    // whereas label values are quoted and need it escaped too.
    for (const char c : ValidUtf8(help))
      text_ += c == '\n' ? "\\n" : c == '\\' ? "\\\\" : std::string(1, c);
    Append("\n# TYPE ", name, " ");
    Append(type, "\n");
  }

  // A sample of the current family; `suffix` follows its name ("_bucket", "_sum", "_count").
  void Sample(std::initializer_list<Label> labels, double value, std::string_view suffix = {}) {
    Append(name_, suffix);
    // Doubles as the mark of whether a label was written: '{' goes before the first, ',' before
    // each later one. If it is still '{' after the loop there were no labels, and no closing brace
    // may follow, as in "process_open_fds 12".
    char separator = '{';
    for (const auto& [key, text] : labels) {
      text_ += separator;
      Append(key, "=\"");
      // The exposition format is UTF-8: one label that is not fails the whole scrape.
      for (const char c : ValidUtf8(text))
        text_ += c == '\n' ? "\\n" : c == '\\' ? "\\\\" : c == '"' ? "\\\"" : std::string(1, c);
      text_ += '"';
      separator = ',';
    }
    if (separator == ',') text_ += '}';
    Append(" ", Number(value));
    text_ += '\n';
  }

  // Moves the text out, so it is the last call on a writer.
  std::string Take() { return std::move(text_); }

 private:
  // Each part must be something std::string::append takes alone, such as a string or a view. A
  // single char is not, which is why those are added with +=.
  template <class... Parts>
  void Append(const Parts&... parts) {
    (text_.append(parts), ...);
  }

  std::string text_;
  // A copy, so that Sample does not depend on the caller's text staying alive.
  std::string name_;
};

// A histogram's samples for one line: cumulative buckets, their sum and count.
void HistogramSamples(MetricWriter& out, const LineSnapshot& line, const Histogram& histogram,
                      const BucketBounds& bounds) {
  const WatchedLine& l = line.watch->Line();
  // Buckets are stored as separate counts and written as running totals: stored 3, 0, 2 become 3,
  // 3, 5.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < histogram.buckets.size(); ++i) {
    cumulative += histogram.buckets[i];
    // A bucket past the last bound holds what exceeded them all and is labelled +Inf. The text is
    // kept in a local because the label is only a view of it.
    const std::string le = i < bounds.size() ? Number(bounds[i]) : "+Inf";
    out.Sample({{"line", l.name}, {"port", l.port}, {"le", le}}, static_cast<double>(cumulative),
               "_bucket");
  }
  out.Sample({{"line", l.name}, {"port", l.port}}, histogram.sum, "_sum");
  // The running total after the last bucket, so that _count always equals the last bucket's
  // sample, as readers of a histogram expect.
  out.Sample({{"line", l.name}, {"port", l.port}}, static_cast<double>(cumulative), "_count");
}

// For each line, a sample of `value` labelled with its name and port.
template <class Value>
void PerLine(MetricWriter& out, const StatusSnapshot& s, Value value) {
  for (const LineSnapshot& line : s.lines)
    out.Sample({{"line", line.watch->Line().name}, {"port", line.watch->Line().port}}, value(line));
}

// A process figure's sample, when the system told it.
template <class Value>
void ProcessFigure(MetricWriter& out, const StatusSnapshot& s, Value value) {
  // Without figures no sample is written, since a 0 would pass for a measurement. The family's
  // HELP and TYPE lines still appear.
  if (s.process) out.Sample({}, value(*s.process));
}

// Every metric, in the order they are written: its name, help, type and samples.
struct MetricRow {
  std::string_view name;
  std::string_view help;
  std::string_view type;
  void (*samples)(MetricWriter& out, const StatusSnapshot& s);
};

// The lambdas capture nothing, so they convert to plain function pointers and the table can be a
// constant. A new metric needs only a row here; MetricsText writes its heading before calling its
// function.
constexpr MetricRow kMetrics[] = {
    {"brannoc_ticks_total",
     "Ticks of a line that fell due, by how they came out: sent, skipped (the one before was "
     "still going out), or why one failed.",
     "counter",
     [](MetricWriter& out, const StatusSnapshot& s) {
       for (const LineSnapshot& line : s.lines) {
         const WatchedLine& l = line.watch->Line();
         // The index is also the enum's value, so `results` must be laid out in the order of
         // TickResult. Results that have not occurred are written as 0, which lets a reader see
         // the series before its first count.
         for (std::size_t i = 0; i < kTickResultCount; ++i) {
           const auto result = static_cast<TickResult>(i);
           if (result == TickResult::NotSending) continue;  // a line of a rig always sends
           out.Sample({{"line", l.name}, {"port", l.port}, {"result", ResultName(result)}},
                      static_cast<double>(line.state->results[i]));
         }
       }
     }},
    {"brannoc_sent_bytes_total",
     "Bytes the line's port took, of whole messages or of writes cut short.", "counter",
     [](MetricWriter& out, const StatusSnapshot& s) {
       PerLine(out, s, [](const LineSnapshot& l) { return double(l.state->bytesSent); });
     }},
    {"brannoc_last_sent_timestamp_seconds",
     "When the line's latest tick that sent its whole message started, in seconds since 1970 "
     "(absent before the first).",
     "gauge",
     [](MetricWriter& out, const StatusSnapshot& s) {
       // A line that has not sent yet gets no sample; a 0 would read as a sending in 1970.
       for (const LineSnapshot& line : s.lines)
         if (line.state->lastSent)
           out.Sample({{"line", line.watch->Line().name}, {"port", line.watch->Line().port}},
                      UnixSeconds(*line.state->lastSent));
     }},
    {"brannoc_period_error_seconds",
     "How far each period between the starts of consecutive ticks was from the line's interval, "
     "either way.",
     "histogram",
     [](MetricWriter& out, const StatusSnapshot& s) {
       // Lines with an interval only. The replay lateness row asks for the opposite, so a line
       // appears in at most one of the two families.
       for (const LineSnapshot& line : s.lines)
         if (line.watch->Line().interval)
           HistogramSamples(out, line, line.state->periodError, kPeriodErrorBounds);
     }},
    {"brannoc_replay_lateness_seconds",
     "How late each message of a replay line started against its offset in the capture (at the "
     "replay's speed). A replay line has no interval, so no period error.",
     "histogram",
     [](MetricWriter& out, const StatusSnapshot& s) {
       // Having no interval is not enough: the line must also have ticks, or it would show an
       // empty histogram for messages it never schedules.
       for (const LineSnapshot& line : s.lines)
         if (!line.watch->Line().interval && line.watch->Line().ticks)
           HistogramSamples(out, line, line.state->lateness, kLatenessBounds);
     }},
    {"brannoc_tick_duration_seconds",
     "How long each tick that ran took: open, settings, write, drain and close.", "histogram",
     [](MetricWriter& out, const StatusSnapshot& s) {
       for (const LineSnapshot& line : s.lines)
         HistogramSamples(out, line, line.state->tickDuration, kTickDurationBounds);
     }},
    {"brannoc_requests_total",
     "Requests an answering line cut from what arrived, by the rule that answered (\"error-queue\" "
     "for the error queue's own commands, empty for none) and outcome: replied, silent (a rule "
     "that sends nothing) or unmatched.",
     "counter",
     [](MetricWriter& out, const StatusSnapshot& s) {
       for (const LineSnapshot& line : s.lines) {
         const WatchedLine& l = line.watch->Line();
         // A rule has samples once it has an entry in the map, and then for all its outcomes,
         // zeros included. The names are picked by the same index as the counts, so both must keep
         // one order.
         for (const auto& [rule, outcomes] : line.state->requests)
           for (std::size_t i = 0; i < outcomes.size(); ++i)
             out.Sample({{"line", l.name},
                         {"port", l.port},
                         {"rule", rule},
                         {"outcome", kExchangeOutcomeNames[i]}},
                        static_cast<double>(outcomes[i]));
       }
     }},
    {"brannoc_modbus_requests_total",
     "What a Modbus line found on the wire, by function (empty for bytes that are no frame) and "
     "outcome: answered, exception, broadcast, other-slave, other-reply, bad-crc, short, garbage.",
     "counter",
     [](MetricWriter& out, const StatusSnapshot& s) {
       for (const LineSnapshot& line : s.lines) {
         const WatchedLine& l = line.watch->Line();
         // Unlike the rules' outcomes above, zero counts are left out, so a series first appears
         // with its first count.
         for (const auto& [function, outcomes] : line.state->modbusRequests)
           for (std::size_t i = 0; i < outcomes.size(); ++i)
             if (outcomes[i] > 0)
               out.Sample({{"line", l.name},
                           {"port", l.port},
                           {"function", function},
                           {"outcome", modbus::OutcomeName(static_cast<modbus::Outcome>(i))}},
                          static_cast<double>(outcomes[i]));
       }
     }},
    {"brannoc_control_commands_total",
     "Commands the control socket took, by command and outcome (ok, refused, malformed).",
     "counter",
     [](MetricWriter& out, const StatusSnapshot& s) {
       // These counts belong to the whole program, so they carry no line or port label.
       for (const auto& [key, count] : s.controls)
         out.Sample({{"command", key.first}, {"outcome", key.second}}, static_cast<double>(count));
     }},
    {"brannoc_rule_too_complex_total",
     "Requests on which a rule's pattern gave up for too much work (taken as no match), by rule.",
     "counter",
     [](MetricWriter& out, const StatusSnapshot& s) {
       for (const LineSnapshot& line : s.lines) {
         const WatchedLine& l = line.watch->Line();
         for (const auto& [rule, count] : line.state->tooComplex)
           out.Sample({{"line", l.name}, {"port", l.port}, {"rule", rule}},
                      static_cast<double>(count));
       }
     }},
    {"brannoc_reply_write_failures_total",
     "Replies of an answering line whose write failed (the port is opened again).", "counter",
     [](MetricWriter& out, const StatusSnapshot& s) {
       // A line counts as answering when its `rules` text is not empty. Such a line is written
       // even at 0 failures; other lines are absent.
       for (const LineSnapshot& line : s.lines)
         if (!line.watch->Line().rules.empty())
           out.Sample({{"line", line.watch->Line().name}, {"port", line.watch->Line().port}},
                      static_cast<double>(line.state->replyFailures));
     }},
    {"brannoc_turnaround_seconds",
     "How long an answering line took from a request's last byte arriving to its reply's first "
     "byte handed to the port, delays of its rules included.",
     "histogram",
     [](MetricWriter& out, const StatusSnapshot& s) {
       for (const LineSnapshot& line : s.lines)
         if (!line.watch->Line().rules.empty())
           HistogramSamples(out, line, line.state->turnaround, kTurnaroundBounds);
     }},
    {"brannoc_line_interval_seconds",
     "The interval the line's ticks fall due at (absent for a replay line, which has none).",
     "gauge",
     [](MetricWriter& out, const StatusSnapshot& s) {
       // The condition tests whether an interval is present, not its size. The interval is in
       // milliseconds and is converted: 250 ms is written as 0.25.
       for (const LineSnapshot& line : s.lines)
         if (const auto interval = line.watch->Line().interval)
           out.Sample({{"line", line.watch->Line().name}, {"port", line.watch->Line().port}},
                      duration<double>(*interval).count());
     }},
    {"brannoc_line_info", "A line's settings as labels; the value is always 1.", "gauge",
     [](MetricWriter& out, const StatusSnapshot& s) {
       // Settings stand here alone rather than on every sample; a query joins them to the other
       // metrics by line and port.
       for (const LineSnapshot& line : s.lines) {
         const WatchedLine& l = line.watch->Line();
         out.Sample({{"line", l.name},
                     {"port", l.port},
                     {"baud", l.baud},
                     {"frame", l.frame},
                     {"message", l.message},
                     {"rules", l.rules}},
                    1);
       }
     }},
    {"brannoc_build_info", "The program's version as a label; the value is always 1.", "gauge",
     [](MetricWriter& out, const StatusSnapshot&) {
       out.Sample({{"version", BRANNOC_VERSION}}, 1);
     }},
    {"process_cpu_seconds_total", "Processor time the program has used, user and system.",
     "counter",
     [](MetricWriter& out, const StatusSnapshot& s) {
       // These families have no brannoc_ prefix: the process_ names are the ones client libraries
       // of this format commonly use, so ready-made queries fit.
       ProcessFigure(out, s, [](const ProcessFigures& p) { return p.cpuSeconds; });
     }},
    {"process_resident_memory_bytes", "Memory the program holds in RAM.", "gauge",
     [](MetricWriter& out, const StatusSnapshot& s) {
       ProcessFigure(out, s, [](const ProcessFigures& p) { return double(p.residentBytes); });
     }},
    {"process_virtual_memory_bytes", "The size of the program's address space.", "gauge",
     [](MetricWriter& out, const StatusSnapshot& s) {
       ProcessFigure(out, s, [](const ProcessFigures& p) { return double(p.virtualBytes); });
     }},
    {"process_open_fds", "File descriptors the program has open.", "gauge",
     [](MetricWriter& out, const StatusSnapshot& s) {
       ProcessFigure(out, s, [](const ProcessFigures& p) { return double(p.openDescriptors); });
     }},
    {"process_max_fds", "The most file descriptors the program may have open.", "gauge",
     [](MetricWriter& out, const StatusSnapshot& s) {
       ProcessFigure(out, s, [](const ProcessFigures& p) { return double(p.maxDescriptors); });
     }},
    {"process_start_time_seconds", "When the program started, in seconds since 1970.", "gauge",
     [](MetricWriter& out, const StatusSnapshot& s) {
       ProcessFigure(out, s, [](const ProcessFigures& p) { return p.startTime; });
     }},
};

double AgeSeconds(system_clock::time_point then, system_clock::time_point now) {
  // Rounds to tenths of a second: 12.34 becomes 123.4, then 123, then 12.3. The system clock can
  // be set back, so a negative age is possible.
  return std::round(duration<double>(now - then).count() * 10) / 10;
}

Json OutcomeJson(const TickOutcome& outcome) {
  // The outcome's name comes from ResultName, as does the `result` label of brannoc_ticks_total,
  // so the two outputs agree.
  return Json{{"time", ClockTime(outcome.startedAt)},
              {"outcome", ResultName(outcome.result)},
              {"words", Describe(outcome)}};
}

Json LineJson(const LineSnapshot& line, system_clock::time_point now) {
  const WatchedLine& l = line.watch->Line();
  const LineState& state = *line.state;
  const LineCounts counts = state.Counts();
  // The library makes an object of this list because every element is a pair starting with a
  // string, and ordered_json keeps the order written here. Both branches of the interval's choice
  // are spelled as Json since a number and nullptr have no common type.
  Json object{{"name", l.name},
              {"port", l.port},
              {"baud", l.baud},
              {"frame", l.frame},
              {"message", l.message},
              {"interval_ms", l.interval ? Json(l.interval->count()) : Json(nullptr)},
              {"ticks", counts.ticks},
              {"sent", counts.sent},
              {"skipped", counts.skipped},
              {"failed", counts.failed},
              {"bytes_sent", state.bytesSent},
              {"failing", Failing(l, state, now)}};
  // Set to null first so that the key is there, at this place, even for a line that has no outcome
  // yet.
  object["last"] = nullptr;
  if (state.recent.Size() > 0) {
    object["last"] = OutcomeJson(state.recent.Last());
    // Works only after the assignment above has turned the null into an object.
    object["last"]["age_s"] = AgeSeconds(state.recent.Last().startedAt, now);
  }
  object["last_sent_age_s"] = state.lastSent ? Json(AgeSeconds(*state.lastSent, now)) : nullptr;
  Json recent = Json::array();
  for (std::size_t i = 0; i < state.recent.Size(); ++i)
    recent.push_back(OutcomeJson(state.recent[i]));
  object["recent"] = std::move(recent);
  Json errors = Json::array();
  // Rounds to thousandths of a millisecond, in double: 0.12345 becomes 123.45, then 123, then
  // 0.123.
  for (std::size_t i = 0; i < state.periodErrors.Size(); ++i)
    errors.push_back(std::round(double(state.periodErrors[i]) * 1000) / 1000);
  object["period_errors_ms"] = std::move(errors);
  // Lines without rules have no "answers" key at all, so a reader must test for it.
  if (!l.rules.empty()) {
    std::uint64_t requests = 0;
    std::uint64_t unmatched = 0;
    Json byRule = Json::object();
    // `requests` gathers the outcomes of this map and of the Modbus one below, while `unmatched`
    // is taken from this map alone. The inner `counts` hides the tick counts of the same name.
    for (const auto& [rule, outcomes] : state.requests) {
      Json counts = Json::object();
      for (std::size_t i = 0; i < outcomes.size(); ++i) {
        counts[kExchangeOutcomeNames[i]] = outcomes[i];
        requests += outcomes[i];
      }
      unmatched += outcomes[static_cast<std::size_t>(answer::Exchange::Outcome::Unmatched)];
      byRule[rule] = std::move(counts);
    }
    Json byFunction = Json::object();
    for (const auto& [function, outcomes] : state.modbusRequests) {
      Json counts = Json::object();
      for (std::size_t i = 0; i < outcomes.size(); ++i) {
        // Zero outcomes are left out, as in brannoc_modbus_requests_total; they would add nothing
        // to the sum either.
        if (outcomes[i] == 0) continue;
        counts[std::string(modbus::OutcomeName(static_cast<modbus::Outcome>(i)))] = outcomes[i];
        requests += outcomes[i];
      }
      byFunction[function] = std::move(counts);
    }
    // "replies" is the number of turnaround times recorded, not a counter of its own, so it
    // matches the count of brannoc_turnaround_seconds.
    object["answers"] = {{"rules", l.rules},
                         {"requests", requests},
                         {"unmatched", unmatched},
                         {"replies", state.turnaround.Count()},
                         {"reply_failures", state.replyFailures},
                         {"port_failing", state.portFailing},
                         {"by_rule", std::move(byRule)},
                         {"by_function", std::move(byFunction)},
                         {"too_complex", state.tooComplex}};
  }
  // The same test as for brannoc_replay_lateness_seconds; other lines lack the key.
  if (!l.interval && l.ticks) {
    Json late = Json::array();
    for (std::size_t i = 0; i < state.latenesses.Size(); ++i)
      late.push_back(std::round(double(state.latenesses[i]) * 1000) / 1000);
    object["lateness_ms"] = std::move(late);
  }
  return object;
}

}  // namespace

StatusSnapshot TakeSnapshot(const Watchboard& board) {
  StatusSnapshot snapshot;
  for (auto& watch : board.Lines()) {
    // The state must be fetched before the next statement moves `watch` away. Lines are read one
    // after another, so their states are not of a single instant.
    auto state = watch->State();
    snapshot.lines.push_back({std::move(watch), std::move(state)});
  }
  snapshot.process = ReadProcessFigures();
  // Read after the lines' states, so that an outcome already in them does not lie in the future
  // unless the clock was set back.
  snapshot.now = system_clock::now();
  snapshot.controls = board.ControlCounts();
  return snapshot;
}

std::string MetricsText(const StatusSnapshot& snapshot) {
  MetricWriter out;
  for (const MetricRow& metric : kMetrics) {
    // The heading is written even if the function then finds no line to report, so every family is
    // named in each answer.
    out.Family(metric.name, metric.help, metric.type);
    metric.samples(out, snapshot);
  }
  return out.Take();
}

std::string StatusJson(const StatusSnapshot& snapshot) {
  Json lines = Json::array();
  // Every line's ages are measured against the snapshot's one time, the same that is given as
  // "time" below.
  for (const LineSnapshot& line : snapshot.lines) lines.push_back(LineJson(line, snapshot.now));
  const Json status{{"program", "brannoc-cli"},
                    {"version", BRANNOC_VERSION},
                    {"time", ClockTime(snapshot.now)},
                    {"lines", std::move(lines)}};
  // Texts from the system or a file name need not be UTF-8: replace what is not.
  return JsonText(status);
}

}  // namespace brannoc::cli
