// What a turnaround bench reports of a run of requests: the median and 99th percentile of the
// times measured, and the requests that got no reply (or not the right one) in time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace brannoc::bench {

struct TurnaroundFigures {
  double medianUs = 0;
  double p99Us = 0;
  std::size_t timeouts = 0;
  std::size_t count = 0;  // the times measured
};

// The figures of `times` (in any order) and `timeouts`.
inline TurnaroundFigures Summarize(std::vector<std::chrono::nanoseconds> times,
                                   std::size_t timeouts) {
  TurnaroundFigures f;
  f.timeouts = timeouts;
  f.count = times.size();
  if (times.empty()) return f;
  std::sort(times.begin(), times.end());
  f.medianUs = static_cast<double>(times[times.size() / 2].count()) / 1e3;
  f.p99Us =
      static_cast<double>(times[std::min(times.size() - 1, times.size() * 99 / 100)].count()) / 1e3;
  return f;
}

// Asks `requests` times, one after the other, through `ask`: a time, or nullopt for a time-out.
template <typename Ask>
TurnaroundFigures AskMany(int requests, const Ask& ask) {
  std::vector<std::chrono::nanoseconds> times;
  std::size_t timeouts = 0;
  for (int i = 0; i < requests; ++i) {
    if (const std::optional<std::chrono::nanoseconds> t = ask())
      times.push_back(*t);
    else
      ++timeouts;
  }
  return Summarize(std::move(times), timeouts);
}

}  // namespace brannoc::bench
