// A whole rig under load: `brannoc-cli run` feeding LINES pseudo-terminals at once, each every
// INTERVAL ms for SECONDS, measured where it counts, at the far ends. A thread of this program
// reads every master with poll() and timestamps each message's first byte; for each line the
// period errors |arrival gap - interval| give its median and 99th percentile, and the worst line
// is reported. It also reports the bytes that arrived against those the rig's summaries say it
// sent, and the rig's CPU time per tick (user + system of the child, from wait4).
//
//   brannoc_rig_load [--floor | --rig | --scrape] [--realtime] [LINES [INTERVAL_MS [SECONDS]]]
//   defaults: 64 10 20
//
// By default the floor runs first and then the rig, and the two are shown side by side with the
// rig's CPU time per tick and its worst line's p99 error as multiples of the floor's. --floor runs
// the floor alone, --rig the rig alone.
//
// The floor's child is not the rig but the floor at the rig's pace: this program again, with
// a thread per line that sleeps until each tick's absolute due time (spread over the interval as
// the rig spreads its lines) and then makes one tick's system calls and nothing else. Its CPU time
// per tick is what ticking at that pace costs the system before the rig adds anything: waking a
// thread and the tick's calls from cold caches cost more than the same calls in a tight loop.
//
// With --realtime the child runs at real-time priority (SCHED_FIFO), as a rig can be run where
// its timing matters more than the machine's other work (see the README).
//
// With --scrape the rig runs twice, one run after the other, and the two are shown side by side:
// with its status server listening on loopback but never asked, and with /metrics scraped once a
// second as Prometheus would. The difference is what watching the rig costs its lines.
//
// Goals at 64 lines every 10 ms: the worst line's median error under 0.5 ms and p99 under 2 ms,
// and the rig's CPU time per tick within 1.3 times the floor's.
// Run it on an idle machine: other processes' load shows as error here.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

// How a run watches the rig: not at all, listening but never asked, or scraped once a second.
enum class Watching { None, Listening, Scraped };

// What a run measures: the floor and then the rig, or one of them alone.
enum class Runs { BesideFloor, Floor, Rig };

struct Setup {
  Runs runs = Runs::BesideFloor;
  bool floor = false;  // this run is the floor's
  bool realTime = false;
  Watching watching = Watching::None;
  int lineCount = 64;
  int intervalMs = 10;
  int seconds = 20;
};

// What one run came to.
struct Figures {
  int exitStatus = -1;
  std::size_t sent = 0, skipped = 0, failed = 0;
  std::size_t received = 0, expected = 0;  // bytes at the far ends, and as the summaries say
  double worstMedian = 0, worstP99 = 0;    // ms
  bool listenerRealTime = false;
  double cpuPerTick = 0, userPerTick = 0, systemPerTick = 0;  // us
  std::size_t scrapes = 0;
  bool Good() const { return received == expected && failed == 0; }
};

// The status server's URL from the first line of the rig's standard error in `path`, once the rig
// has printed it; empty when `stop` comes first.
std::string StatusUrl(const std::string& path, const std::atomic<bool>& stop) {
  const std::regex url(R"(http://127\.0\.0\.1:(\d+)/)");
  while (!stop) {
    std::ifstream err(path);
    std::string line;
    std::smatch found;
    if (std::getline(err, line) && std::regex_search(line, found, url)) return found[1];
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// GET /metrics from 127.0.0.1:`port` once a second until `stop`, reading each answer whole; the
// count of answers read.
std::size_t Scrape(int port, const std::atomic<bool>& stop) {
  std::size_t scrapes = 0;
  const std::string request =
      "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (auto next = Clock::now(); !stop; next += std::chrono::seconds(1)) {
    while (!stop && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (stop) break;
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::size_t got = 0;
    if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(sock, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
      char chunk[16384];
      for (ssize_t n; (n = ::recv(sock, chunk, sizeof chunk, 0)) > 0;)
        got += static_cast<std::size_t>(n);
    }
    ::close(sock);
    if (got > 0) ++scrapes;
  }
  return scrapes;
}

Figures RunOnce(const Setup& setup) {
  const int lineCount = setup.lineCount, intervalMs = setup.intervalMs;
  const bool floor = setup.floor, realTime = setup.realTime;
  const auto interval = std::chrono::milliseconds(intervalMs);
  const std::string dravel = brannoc::SampleMessageBytes(brannoc::SampleMessages()[0]);
  Figures figures;

  std::vector<Line> lines(static_cast<std::size_t>(lineCount));
  const auto folder = brannoc::test::MakeUniqueDir("brannoc-rig-bench");
  const std::string rigPath = (folder / "rig.toml").string();
  std::ofstream rig(rigPath);
  if (setup.watching != Watching::None) rig << "listen = \"127.0.0.1:0\"\n";
  const int ticks = setup.seconds * 1000 / intervalMs;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    char name[256] = {};
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&lines[i].master, &lines[i].slave, name, &raw, nullptr) != 0) {
      std::perror("openpty");
      std::exit(1);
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
  const std::string errors = (folder / "err.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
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
    std::exit(1);
  }
  std::atomic<bool> rigEnded{false};
  std::size_t scrapes = 0;
  std::thread scraper([&] {
    if (setup.watching != Watching::Scraped) return;
    const std::string port = StatusUrl(errors, rigEnded);
    if (!port.empty()) scrapes = Scrape(std::stoi(port), rigEnded);
  });
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  rigEnded = true;
  scraper.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last bytes on their way
  stop = true;
  listener.join();
  figures.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  figures.scrapes = scrapes;
  figures.listenerRealTime = listenerRealTime;

  // What the rig's summaries say it sent: "lN: T ticks: S sent, K skipped, F failed".
  std::ifstream in(output);
  const std::regex summary(R"(^l\d+: \d+ ticks: (\d+) sent, (\d+) skipped, (\d+) failed)");
  for (std::string text; std::getline(in, text);) {
    std::smatch found;
    if (!std::regex_search(text, found, summary)) continue;
    figures.sent += std::stoul(found[1]);
    figures.skipped += std::stoul(found[2]);
    figures.failed += std::stoul(found[3]);
  }
  figures.expected = figures.sent * dravel.size();

  for (const Line& line : lines) {
    figures.received += line.bytes;
    std::vector<double> gaps;
    for (std::size_t k = 1; k < line.arrivals.size(); ++k) {
      const double gap =
          std::chrono::duration<double, std::milli>(line.arrivals[k] - line.arrivals[k - 1])
              .count();
      gaps.push_back(std::abs(gap - intervalMs));
    }
    figures.worstMedian = std::max(figures.worstMedian, Percentile(gaps, 0.5));
    figures.worstP99 = std::max(figures.worstP99, Percentile(gaps, 0.99));
  }
  const auto micros = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  const double perTick = figures.sent ? 1.0 / static_cast<double>(figures.sent) : 0.0;
  figures.userPerTick = micros(usage.ru_utime) * perTick;
  figures.systemPerTick = micros(usage.ru_stime) * perTick;
  figures.cpuPerTick = figures.userPerTick + figures.systemPerTick;
  for (Line& line : lines) {
    ::close(line.master);
    ::close(line.slave);
  }
  std::filesystem::remove_all(folder);
  return figures;
}

void PrintOne(const Setup& setup, const Figures& f) {
  std::printf("%s%s: lines %d, every %d ms, %d ticks each; exit status %d\n",
              setup.floor ? "floor" : "rig", setup.realTime ? " at SCHED_FIFO 5" : "",
              setup.lineCount, setup.intervalMs, setup.seconds * 1000 / setup.intervalMs,
              f.exitStatus);
  std::printf("ticks sent %zu, skipped %zu, failed %zu\n", f.sent, f.skipped, f.failed);
  std::printf("bytes received %zu of %zu sent\n", f.received, f.expected);
  std::printf("worst line: median period error %.3f ms, p99 %.3f ms (far ends read %s)\n",
              f.worstMedian, f.worstP99,
              f.listenerRealTime ? "at real-time priority" : "at normal priority");
  std::printf("CPU time per tick %.1f us (user %.1f, system %.1f)\n", f.cpuPerTick, f.userPerTick,
              f.systemPerTick);
}

// The floor's run and the rig's side by side, the rig's figures also as multiples of the floor's.
void PrintBesideFloor(const Setup& setup, const Figures& floor, const Figures& rig) {
  std::printf("floor, then rig%s: lines %d, every %d ms, %d s each run\n",
              setup.realTime ? " at SCHED_FIFO 5" : "", setup.lineCount, setup.intervalMs,
              setup.seconds);
  std::printf("%-34s %12s %12s %10s\n", "", "floor", "rig", "rig/floor");
  std::printf("%-34s %12zu %12zu\n", "ticks sent", floor.sent, rig.sent);
  std::printf("%-34s %12zu %12zu\n", "ticks skipped", floor.skipped, rig.skipped);
  std::printf("%-34s %12zu %12zu\n", "ticks failed", floor.failed, rig.failed);
  std::printf("%-34s %12s %12s\n", "bytes received as sent", floor.Good() ? "yes" : "NO",
              rig.Good() ? "yes" : "NO");
  const auto row = [](const char* name, double floorValue, double rigValue) {
    std::printf("%-34s %12.3f %12.3f %10.2f\n", name, floorValue, rigValue,
                floorValue > 0 ? rigValue / floorValue : 0.0);
  };
  row("worst line's median error (ms)", floor.worstMedian, rig.worstMedian);
  row("worst line's p99 error (ms)", floor.worstP99, rig.worstP99);
  row("CPU time per tick (us)", floor.cpuPerTick, rig.cpuPerTick);
  row("  user (us)", floor.userPerTick, rig.userPerTick);
  row("  system (us)", floor.systemPerTick, rig.systemPerTick);
  std::printf("goal: the rig's CPU time per tick within 1.3 times the floor's\n");
}

// The unscraped and the scraped run side by side.
void PrintSideBySide(const Setup& setup, const Figures& quiet, const Figures& scraped) {
  std::printf("rig%s: lines %d, every %d ms, %d s each run; status server on 127.0.0.1\n",
              setup.realTime ? " at SCHED_FIFO 5" : "", setup.lineCount, setup.intervalMs,
              setup.seconds);
  std::printf("%-34s %14s %14s\n", "", "unscraped", "scraped 1/s");
  std::printf("%-34s %14zu %14zu\n", "scrapes answered", quiet.scrapes, scraped.scrapes);
  std::printf("%-34s %14zu %14zu\n", "ticks sent", quiet.sent, scraped.sent);
  std::printf("%-34s %14zu %14zu\n", "ticks skipped", quiet.skipped, scraped.skipped);
  std::printf("%-34s %14zu %14zu\n", "ticks failed", quiet.failed, scraped.failed);
  std::printf("%-34s %14.3f %14.3f\n", "worst line's median error (ms)", quiet.worstMedian,
              scraped.worstMedian);
  std::printf("%-34s %14.3f %14.3f\n", "worst line's p99 error (ms)", quiet.worstP99,
              scraped.worstP99);
  std::printf("%-34s %14.1f %14.1f\n", "CPU time per tick (us)", quiet.cpuPerTick,
              scraped.cpuPerTick);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 4 && std::string(argv[1]) == "--floor-child") return RunFloor(argc, argv);
  Setup setup;
  for (; argc > 1 && std::string(argv[1]).starts_with("--"); --argc, ++argv) {
    const std::string option = argv[1];
    if (option == "--floor") {
      setup.runs = Runs::Floor;
    } else if (option == "--rig") {
      setup.runs = Runs::Rig;
    } else if (option == "--realtime") {
      setup.realTime = true;
    } else if (option == "--scrape") {
      setup.watching = Watching::Scraped;
    } else {
      std::fprintf(stderr,
                   "usage: brannoc_rig_load [--floor | --rig | --scrape] [--realtime] "
                   "[LINES [INTERVAL_MS [SECONDS]]]\n");
      return 2;
    }
  }
  if (argc > 1) setup.lineCount = std::atoi(argv[1]);
  if (argc > 2) setup.intervalMs = std::atoi(argv[2]);
  if (argc > 3) setup.seconds = std::atoi(argv[3]);

  if (setup.watching == Watching::Scraped) {
    Setup quiet = setup;
    quiet.watching = Watching::Listening;
    const Figures unscraped = RunOnce(quiet);
    const Figures scraped = RunOnce(setup);
    PrintSideBySide(setup, unscraped, scraped);
    return unscraped.Good() && scraped.Good() && scraped.scrapes > 0 ? 0 : 1;
  }
  if (setup.runs == Runs::BesideFloor) {
    Setup floorSetup = setup;
    floorSetup.floor = true;
    const Figures floor = RunOnce(floorSetup);
    const Figures rig = RunOnce(setup);
    PrintBesideFloor(setup, floor, rig);
    return floor.Good() && rig.Good() ? 0 : 1;
  }
  setup.floor = setup.runs == Runs::Floor;
  const Figures figures = RunOnce(setup);
  PrintOne(setup, figures);
  return figures.Good() ? 0 : 1;
}
