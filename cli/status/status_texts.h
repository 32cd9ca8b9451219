// What the status server answers with: the lines' accounts as Prometheus metrics, as JSON, and the
// page that shows the JSON to people. Each is made from one snapshot taken for the request.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/status/line_watch.h"
#include "cli/status/process_figures.h"

namespace brannoc::cli {

// A line and its account as published when the snapshot was taken.
struct LineSnapshot {
  std::shared_ptr<const LineWatch> watch;
  std::shared_ptr<const LineState> state;
};

// Everything one answer is made from, taken at one moment.
struct StatusSnapshot {
  std::vector<LineSnapshot> lines;
  std::optional<ProcessFigures> process;
  std::chrono::system_clock::time_point now;
  // The control socket's commands, by command and outcome.
  std::map<std::pair<std::string, std::string>, std::uint64_t> controls;
};

// The lines of `board` as published now, with this process's figures.
StatusSnapshot TakeSnapshot(const Watchboard& board);

// The Prometheus text exposition format (version 0.0.4): for every metric of the metrics table
// its HELP and TYPE lines and its samples, labelled by line and port where they are a line's.
std::string MetricsText(const StatusSnapshot& snapshot);

// The same state for scripts and the status page: {"program", "version", "time", "lines": [one
// object per line: name, port, baud, frame, message, interval_ms (null for a replay), ticks, sent,
// skipped, failed,
// bytes_sent, failing, last {time, age_s, outcome, words} (null before the first tick),
// last_sent_age_s (null before the first sent), recent [{time, outcome, words}, oldest first, at
// most 20], period_errors_ms [oldest first], and for a replay lateness_ms [oldest first]]}. Times
// are the local clock's ("14:03:07.250"), the words Describe's.
std::string StatusJson(const StatusSnapshot& snapshot);

// The status page: one self-contained HTML document (its style and script inline, nothing loaded
// from elsewhere) that reads /status.json every second and shows it.
std::string_view StatusPage();

}  // namespace brannoc::cli
