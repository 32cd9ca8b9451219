// How faithfully brannoc-cli send --replay keeps a capture's timing, and whether a long capture
// keeps its memory level: brannoc_replay_bench [MESSAGES].
//
// Timing: a capture of 300 eight-byte messages whose gaps wander between 5 and 60 ms is replayed
// onto a pseudo-terminal; this side timestamps each message's first byte at the master and compares
// its time since the first arrival with its recorded offset (from the median residual). In the same
// run, 300 ticks of
// `--every 10` are measured the same way (against the nearest point of the 10 ms grid laid from
// the first arrival) and by their period (against 10 ms, between arrivals one interval apart).
// Printed: the median, 95th percentile and worst error in microseconds of each.
//
// Memory: a capture of MESSAGES (default 10^6) one-byte messages 10 us apart is replayed at speed
// 100 (every message is late, so they go out as fast as ticks go), the far end drained, and the
// program's resident memory sampled every 100 ms: printed at a tenth of the messages and at the
// end, with the largest sample. A capture read as a stream keeps them equal.
//
// Run on an idle machine: other processes' load shows as error here.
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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A pseudo-terminal pair in raw mode; the slave stays open so that the line never hangs up.
struct Pty {
  Pty() {
    termios raw{};
    ::cfmakeraw(&raw);
    char name[256] = {};
    if (::openpty(&master, &slave, name, &raw, nullptr) != 0) {
      std::perror("openpty");
      std::exit(1);
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    path = name;
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  int master = -1, slave = -1;
  std::string path;
};

long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Runs brannoc-cli with `arguments` (its output to /dev/null) while reading `pty`'s master: each
// `length`-byte message's arrival goes to `arrivals` (when given), and `sample` is called with the
// program's pid and the bytes so far every 100 ms. Gives the exit status.
int RunAndListen(const std::vector<std::string>& arguments, const Pty& pty, std::size_t length,
                 std::vector<Clock::time_point>* arrivals,
                 const std::function<void(pid_t, std::uint64_t)>& sample = {}) {
  std::vector<char*> argv{const_cast<char*>(BRANNOC_CLI_PROGRAM)};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, BRANNOC_CLI_PROGRAM, &quiet, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&quiet);

  std::uint64_t received = 0;
  int status = 0;
  auto nextSample = Clock::now();
  for (;;) {
    if (sample && Clock::now() >= nextSample) {
      sample(pid, received);
      nextSample += std::chrono::milliseconds(100);
    }
    pollfd ready{pty.master, POLLIN, 0};
    if (::poll(&ready, 1, 50) > 0) {
      const Clock::time_point now = Clock::now();
      char chunk[65536];
      const ssize_t got = ::read(pty.master, chunk, sizeof chunk);
      if (got <= 0) break;
      if (arrivals)  // every message that begins in this chunk arrived now
        for (std::uint64_t at = received; at < received + static_cast<std::uint64_t>(got); ++at)
          if (at % length == 0) arrivals->push_back(now);
      received += static_cast<std::uint64_t>(got);
    } else if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      break;
    }
  }
  if (pid > 0) ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return NAN;
  std::ranges::sort(values);
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void PrintErrors(const char* what, const std::vector<double>& errors) {
  std::printf("%-44s median %8.1f us  p95 %8.1f us  worst %8.1f us  (%zu)\n", what,
              Quantile(errors, 0.5), Quantile(errors, 0.95), Quantile(errors, 1.0), errors.size());
}

double Us(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// How far each arrival's time since the first is from its expected offset, measured from the
// median of those residuals: a first message slowed by the program's start would otherwise shift
// every later one.
std::vector<double> OffsetErrors(const std::vector<Clock::time_point>& arrivals,
                                 const std::vector<double>& offsetsUs) {
  std::vector<double> residuals;
  for (std::size_t i = 0; i < std::min(arrivals.size(), offsetsUs.size()); ++i)
    residuals.push_back(Us(arrivals[i] - arrivals[0]) - offsetsUs[i]);
  const double origin = Quantile(residuals, 0.5);
  for (double& residual : residuals) residual = std::abs(residual - origin);
  return residuals;
}

void Timing(const std::string& folder) {
  constexpr int kMessages = 300;
  const Pty pty;
  const std::string capture = folder + "/timing.jsonl";
  std::vector<double> offsetsUs;
  {
    std::ofstream out(capture);
    out << "{\"device\": \"" << pty.path << "\", \"baud\": 115200, \"frame\": \"8N1\"}\n";
    unsigned random = 12345;
    double offset = 0;
    for (int i = 0; i < kMessages; ++i) {
      random = random * 1103515245 + 12345;
      const double gap = i == 0 ? 0 : 5.0 + (random >> 8) % 55001 / 1000.0;  // 5 to 60 ms
      offset += gap;
      offsetsUs.push_back(offset * 1000);
      char hex[64];
      std::snprintf(hex, sizeof hex, "52%02x%02x%02x%02x%02x0d0a", '0' + i / 10000 % 10,
                    '0' + i / 1000 % 10, '0' + i / 100 % 10, '0' + i / 10 % 10, '0' + i % 10);
      out << "{\"gap_ms\": " << (i == 0 ? std::string("null") : std::to_string(gap))
          << ", \"hex\": \"" << hex << "\"}\n";
    }
  }
  std::vector<Clock::time_point> replayed;
  const int replayStatus =
      RunAndListen({"send", "--port", pty.path, "--replay", capture, "--quiet"}, pty, 8, &replayed);

  const std::size_t dravel = 116;
  std::vector<Clock::time_point> ticked;
  const int everyStatus = RunAndListen({"send", "--port", pty.path, "--baud", "115200", "--every",
                                        "10", "--count", std::to_string(kMessages), "--quiet"},
                                       pty, dravel, &ticked);
  // Each arrival belongs to the nearest point of the 10 ms grid laid from the first one, so that a
  // skipped tick leaves a gap rather than shifting every later arrival by an interval.
  std::vector<double> gridOffsets, periods;
  std::int64_t previousPoint = 0;
  for (std::size_t i = 0; i < ticked.size(); ++i) {
    const double since = Us(ticked[i] - ticked[0]);
    const std::int64_t point = std::llround(since / 10000);
    gridOffsets.push_back(static_cast<double>(point) * 10000);
    if (i > 0 && point == previousPoint + 1)
      periods.push_back(std::abs(Us(ticked[i] - ticked[i - 1]) - 10000));
    previousPoint = point;
  }

  std::printf("replay of %d messages, gaps 5-60 ms: exit %d, %zu arrived\n", kMessages,
              replayStatus, replayed.size());
  PrintErrors("  arrival against the recorded offset", OffsetErrors(replayed, offsetsUs));
  std::printf("--every 10, %d ticks: exit %d, %zu arrived\n", kMessages, everyStatus,
              ticked.size());
  PrintErrors("  arrival against its point of the 10 ms grid", OffsetErrors(ticked, gridOffsets));
  PrintErrors("  period against 10 ms", periods);
}

void Memory(const std::string& folder, long messages) {
  const Pty pty;
  const std::string capture = folder + "/long.jsonl";
  {
    std::ofstream out(capture);
    out << "{\"device\": \"" << pty.path << "\", \"baud\": 115200, \"frame\": \"8N1\"}\n";
    out << "{\"gap_ms\": null, \"hex\": \"41\"}\n";
    for (long i = 1; i < messages; ++i) out << "{\"gap_ms\": 0.01, \"hex\": \"41\"}\n";
  }
  long atTenth = -1, largest = -1, last = -1;
  const auto began = Clock::now();
  const int status =
      RunAndListen({"send", "--port", pty.path, "--replay", capture, "--speed", "100", "--quiet"},
                   pty, 1, nullptr, [&](pid_t pid, std::uint64_t received) {
                     const long kb = ResidentKb(pid);
                     if (kb < 0) return;
                     if (atTenth < 0 && received >= static_cast<std::uint64_t>(messages / 10))
                       atTenth = kb;
                     largest = std::max(largest, kb);
                     last = kb;
                   });
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::printf("replay of %ld messages: exit %d in %.1f s (%.0f messages/s)\n", messages, status,
              seconds, static_cast<double>(messages) / seconds);
  std::printf("  resident memory: %ld kB at a tenth, %ld kB at the last sample, %ld kB largest\n",
              atTenth, last, largest);
  std::remove(capture.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const long messages = argc > 1 ? std::max(10L, std::atol(argv[1])) : 1'000'000;
  // The reader's own wake-ups must not blur what it measures.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  char folder[] = "/tmp/brannoc-replay-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  Timing(folder);
  Memory(folder, messages);
  std::remove((std::string(folder) + "/timing.jsonl").c_str());
  ::rmdir(folder);
  return 0;
}
