// The period brannoc-cli send keeps, measured where it counts: at the far end of the line. The
// program sends 1,000 ticks of Dravel to a pseudo-terminal every 10 ms, then every 100 ms, then
// every 1 ms holding the port (--hold, the second argument); this
// side timestamps each message's first byte as it arrives on the master and reports (the names
// give the unit):
//   median_err_us  the median of |period - interval| between arrivals one interval apart
//                  (goal < 200)
//   p99_err_us     the 99th percentile of the same (goal < 1000)
//   max_err_us     the largest
//   drift_ns_tick  time gained or lost per tick: how far the arrivals of the last tenth of the run
//                  sit from the interval's grid, against those of the first tenth (the first
//                  tick, slowed by the program's start, left out), over the ticks between them
//                  (goal: 0, within the noise)
//   skipped        ticks whose message never arrived: the program skipped them (goal 0)
// BRANNOC_BENCH_TICKS sets another number of ticks. Run on an idle machine: other processes'
// load shows as error here.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "transmit/messages.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int Ticks() {
  const char* ticks = std::getenv("BRANNOC_BENCH_TICKS");
  return ticks ? std::max(3, std::atoi(ticks)) : 1000;
}

// The arrival time of each message's first byte on the master of a pty, while `program` runs.
struct FarEndRun {
  std::vector<Clock::time_point> arrivals;
  int exitStatus = -1;
  std::string error;
};

FarEndRun SendAndListen(int intervalMs, int ticks, bool hold) {
  FarEndRun run;
  int master = -1, slave = -1;
  char name[256] = {};
  termios raw{};
  ::cfmakeraw(&raw);
  if (::openpty(&master, &slave, name, &raw, nullptr) != 0) {
    run.error = "openpty failed";
    return run;
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);

  const std::string every = std::to_string(intervalMs);
  const std::string count = std::to_string(ticks);
  std::vector<const char*> argv = {
      BRANNOC_CLI_PROGRAM, "send",    "--port",      name,     "--every",
      every.c_str(),       "--count", count.c_str(), "--quiet"};
  if (hold) argv.push_back("--hold");
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, BRANNOC_CLI_PROGRAM, &quiet, nullptr,
                                    const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) {
    run.error = "cannot start " BRANNOC_CLI_PROGRAM;
    return run;
  }

  // The reader's own wake-ups must not blur what it measures (see the program's timer slack).
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  const std::size_t length = brannoc::SampleMessageBytes(brannoc::SampleMessages()[0]).size();
  std::size_t received = 0;
  int status = 0;
  for (;;) {
    pollfd ready{master, POLLIN, 0};
    const int n = ::poll(&ready, 1, 200);
    if (n > 0) {
      const Clock::time_point now = Clock::now();
      char chunk[4096];
      const ssize_t got = ::read(master, chunk, sizeof chunk);
      if (got <= 0) break;
      // Every message that begins in this chunk arrived now.
      for (std::size_t at = received; at < received + static_cast<std::size_t>(got); ++at)
        if (at % length == 0) run.arrivals.push_back(now);
      received += static_cast<std::size_t>(got);
    } else if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      break;
    }
  }
  if (pid > 0) ::waitpid(pid, &status, 0);
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::close(master);
  ::close(slave);
  return run;
}

double Quantile(std::vector<double> values, double q) {
  std::ranges::sort(values);
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void BM_SendPeriodAtFarEnd(benchmark::State& state) {
  const int intervalMs = static_cast<int>(state.range(0));
  const bool hold = state.range(1) != 0;
  const int ticks = Ticks();
  FarEndRun run;
  for (auto _ : state) run = SendAndListen(intervalMs, ticks, hold);
  if (!run.error.empty() || run.exitStatus != 0 || run.arrivals.size() < 3) {
    state.SkipWithError((run.error.empty()
                             ? "exit status " + std::to_string(run.exitStatus) + ", " +
                                   std::to_string(run.arrivals.size()) + " messages"
                             : run.error)
                            .c_str());
    return;
  }
  const double interval = intervalMs * 1000.0;  // us
  const auto us = [](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
  };
  // Each arrival belongs to the nearest point of the grid laid from the first one, so that a
  // skipped tick leaves a gap rather than shifting every later arrival by an interval.
  std::vector<double> errors;
  std::vector<double> offsets;  // from the arrival's grid point
  const auto& a = run.arrivals;
  std::int64_t previousPoint = 0;
  for (std::size_t n = 0; n < a.size(); ++n) {
    const double since = us(a[n] - a[0]);
    const std::int64_t point = std::llround(since / interval);
    if (n > 0 && point == previousPoint + 1)
      errors.push_back(std::abs(us(a[n] - a[n - 1]) - interval));
    offsets.push_back(since - static_cast<double>(point) * interval);
    previousPoint = point;
  }
  if (errors.empty()) {
    state.SkipWithError("no two arrivals an interval apart");
    return;
  }
  const std::size_t tenth = std::max<std::size_t>(1, a.size() / 10);
  const double early = Quantile({offsets.begin() + 1, offsets.begin() + 1 + tenth}, 0.5);
  const double late =
      Quantile({offsets.end() - static_cast<std::ptrdiff_t>(tenth), offsets.end()}, 0.5);
  const double between =
      (us(a[a.size() - 1 - tenth / 2] - a[1 + tenth / 2])) / interval;  // ticks between the tenths
  const double count = static_cast<double>(a.size());
  state.counters["ticks"] = count;
  state.counters["skipped"] = static_cast<double>(ticks) - count;
  state.counters["median_err_us"] = Quantile(errors, 0.5);
  state.counters["p99_err_us"] = Quantile(errors, 0.99);
  state.counters["max_err_us"] = *std::ranges::max_element(errors);
  state.counters["drift_ns_tick"] = (late - early) / between * 1000.0;
}

BENCHMARK(BM_SendPeriodAtFarEnd)
    ->ArgNames({"interval_ms", "hold"})
    ->Args({10, 0})
    ->Args({100, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
