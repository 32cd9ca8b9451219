// A whole rig under load: `brannoc-cli run` feeding LINES pseudo-terminals at once, each every
// INTERVAL ms for SECONDS, measured where it counts, at the far ends. A thread of this program
// reads every master with poll() and timestamps each message's first byte; for each line the
// period errors |arrival gap - interval| give its median and 99th percentile, and the worst line
// is reported. It also reports the bytes that arrived against those the rig's summaries say it
// sent, and the rig's CPU time per tick (user + system of the child, from wait4).
//
//   brannoc_rig_load [--floor] [--realtime] [LINES [INTERVAL_MS [SECONDS]]]   defaults: 64 10 20
//
// With --floor the child is not the rig but the floor at the rig's pace: this program again, with
// a thread per line that sleeps until each tick's absolute due time (spread over the interval as
// the rig spreads its lines) and then makes one tick's system calls and nothing else. Its CPU time
// per tick is what ticking at that pace costs the system before the rig adds anything: waking a
// thread and the tick's calls from cold caches cost more than the same calls in a tight loop.
//
// With --realtime the child runs at real-time priority (SCHED_FIFO), as a rig can be run where
// its timing matters more than the machine's other work (see the README).
//
// Goals at 64 lines every 10 ms: the worst line's median error under 0.5 ms and p99 under 2 ms,
// and the rig's CPU time per tick within 1.5 times the floor's.
// Run it on an idle machine: other processes' load shows as error here.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/system_call_floor.h"
#include "tests/support/unique_dir.h"
#include "transmit/messages.h"
#include "transmit/period_summary.h"

extern char** environ;

namespace {

using brannoc::Percentile;
using Clock = std::chrono::steady_clock;

struct Line {
  int master = -1;
  int slave = -1;
  std::string path;
  std::vector<Clock::time_point> arrivals;  // of each message's first byte
  std::size_t bytes = 0;
};

// Reads every master until `stop`; a message starts after a quiet gap of a third of the interval.
void Listen(std::vector<Line>& lines, std::chrono::milliseconds interval,
            const std::atomic<bool>& stop) {
  std::vector<pollfd> fds;
  for (const Line& line : lines) fds.push_back({line.master, POLLIN, 0});
  std::vector<Clock::time_point> last(lines.size());
  const auto gap = interval / 3;
  char chunk[4096];
  while (!stop) {
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    const auto now = Clock::now();
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n <= 0) continue;
      if (lines[i].arrivals.empty() || now - last[i] > gap) lines[i].arrivals.push_back(now);
      last[i] = now;
      lines[i].bytes += static_cast<std::size_t>(n);
    }
  }
}

// The floor's child: `--floor-child INTERVAL_MS TICKS PATH...`, a thread per path making TICKS
// floor ticks on it, line i of n first due i/n of the interval after the start.
int RunFloor(int argc, char** argv) {
  const auto interval = std::chrono::milliseconds(std::atoi(argv[2]));
  const long ticks = std::atol(argv[3]);
  const std::string message = brannoc::SampleMessageBytes(brannoc::SampleMessages()[0]);
  const int count = argc - 4;
  timespec base{};
  ::clock_gettime(CLOCK_MONOTONIC, &base);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);  // as the rig's lines ask
      const brannoc::bench::SystemCallFloor floor(argv[4 + i], message, B115200);
      const std::int64_t start = base.tv_sec * 1'000'000'000LL + base.tv_nsec +
                                 std::chrono::nanoseconds(interval).count() * i / count;
      for (long k = 0; k < ticks; ++k) {
        const std::int64_t due = start + std::chrono::nanoseconds(interval).count() * k;
        const timespec at{static_cast<time_t>(due / 1'000'000'000),
                          static_cast<long>(due % 1'000'000'000)};
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        floor.Tick();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Lines in the form of the rig's summaries, for the parent to count.
  for (int i = 0; i < count; ++i)
    std::printf("l%d: %ld ticks: %ld sent, 0 skipped, 0 failed\n", i, ticks, ticks);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 4 && std::string(argv[1]) == "--floor-child") return RunFloor(argc, argv);
  bool floor = false, realTime = false;
  for (; argc > 1 && std::string(argv[1]).starts_with("--"); --argc, ++argv) {
    const std::string option = argv[1];
    if (option == "--floor") {
      floor = true;
    } else if (option == "--realtime") {
      realTime = true;
    } else {
      std::fprintf(
          stderr,
          "usage: brannoc_rig_load [--floor] [--realtime] [LINES [INTERVAL_MS [SECONDS]]]\n");
      return 2;
    }
  }
  const int lineCount = argc > 1 ? std::atoi(argv[1]) : 64;
  const int intervalMs = argc > 2 ? std::atoi(argv[2]) : 10;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 20;
  const auto interval = std::chrono::milliseconds(intervalMs);
  const std::string dravel = brannoc::SampleMessageBytes(brannoc::SampleMessages()[0]);

  std::vector<Line> lines(static_cast<std::size_t>(lineCount));
  const auto folder = brannoc::test::MakeUniqueDir("brannoc-rig-bench");
  const std::string rigPath = (folder / "rig.toml").string();
  std::ofstream rig(rigPath);
  const int ticks = seconds * 1000 / intervalMs;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    char name[256] = {};
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&lines[i].master, &lines[i].slave, name, &raw, nullptr) != 0) {
      std::perror("openpty");
      return 1;
    }
    lines[i].path = name;
    rig << "[[line]]\nname = \"l" << i << "\"\nport = \"" << name << "\"\nbaud = 115200\n"
        << "every = \"" << intervalMs << "\"\ncount = " << ticks << "\n";
  }
  rig.close();

  std::atomic<bool> stop{false};
  std::atomic<bool> listenerRealTime{false};
  std::thread listener([&] {
    // The far ends stand for other machines: their clock must not queue behind the rig's threads
    // for this machine's processors. Real-time priority where we may have it (as root).
    const sched_param priority{.sched_priority = 10};
    listenerRealTime = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &priority) == 0;
    Listen(lines, interval, stop);
  });
  const std::string output = (folder / "out.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> texts{BRANNOC_CLI_PROGRAM, "run", rigPath};
  if (floor) {
    texts = {"/proc/self/exe", "--floor-child", std::to_string(intervalMs), std::to_string(ticks)};
    for (const Line& line : lines) texts.push_back(line.path);
  }
  std::vector<char*> args;
  for (std::string& text : texts) args.push_back(text.data());
  args.push_back(nullptr);
  // --realtime: the child and its threads at SCHED_FIFO priority 5, below the far ends' 10, as
  // `chrt -f 5` or the unit's CPUSchedulingPolicy=fifo would run the rig.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (realTime) {
    const sched_param priority{.sched_priority = 5};
    posix_spawnattr_setschedpolicy(&attributes, SCHED_FIFO);
    posix_spawnattr_setschedparam(&attributes, &priority);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSCHEDULER | POSIX_SPAWN_SETSCHEDPARAM);
  }
  pid_t child = 0;
  if (posix_spawn(&child, args[0], &actions, &attributes, args.data(), environ) != 0) {
    std::perror("posix_spawn");
    return 1;
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last bytes on their way
  stop = true;
  listener.join();

  // What the rig's summaries say it sent: "lN: T ticks: S sent, K skipped, F failed".
  std::ifstream in(output);
  const std::regex summary(R"(^l\d+: \d+ ticks: (\d+) sent, (\d+) skipped, (\d+) failed)");
  std::size_t sent = 0, skipped = 0, failed = 0;
  for (std::string text; std::getline(in, text);) {
    std::smatch found;
    if (!std::regex_search(text, found, summary)) continue;
    sent += std::stoul(found[1]);
    skipped += std::stoul(found[2]);
    failed += std::stoul(found[3]);
  }

  double worstMedian = 0, worstP99 = 0;
  std::size_t received = 0;
  for (const Line& line : lines) {
    received += line.bytes;
    std::vector<double> errors;
    for (std::size_t k = 1; k < line.arrivals.size(); ++k) {
      const double gap =
          std::chrono::duration<double, std::milli>(line.arrivals[k] - line.arrivals[k - 1])
              .count();
      errors.push_back(std::abs(gap - intervalMs));
    }
    worstMedian = std::max(worstMedian, Percentile(errors, 0.5));
    worstP99 = std::max(worstP99, Percentile(errors, 0.99));
  }
  const auto micros = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  const double perTick = sent ? 1.0 / static_cast<double>(sent) : 0.0;
  std::printf("%s%s: lines %d, every %d ms, %d ticks each; exit status %d\n",
              floor ? "floor" : "rig", realTime ? " at SCHED_FIFO 5" : "", lineCount, intervalMs,
              ticks, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::printf("ticks sent %zu, skipped %zu, failed %zu\n", sent, skipped, failed);
  std::printf("bytes received %zu of %zu sent\n", received, sent * dravel.size());
  std::printf("worst line: median period error %.3f ms, p99 %.3f ms (far ends read %s)\n",
              worstMedian, worstP99,
              listenerRealTime ? "at real-time priority" : "at normal priority");
  std::printf("CPU time per tick %.1f us (user %.1f, system %.1f)\n",
              (micros(usage.ru_utime) + micros(usage.ru_stime)) * perTick,
              micros(usage.ru_utime) * perTick, micros(usage.ru_stime) * perTick);
  for (Line& line : lines) {
    ::close(line.master);
    ::close(line.slave);
  }
  std::filesystem::remove_all(folder);
  return received == sent * dravel.size() && failed == 0 ? 0 : 1;
}
