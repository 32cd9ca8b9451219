// How fast an answering line replies, measured where the asker is: from a request's last byte
// written at a pseudo-terminal's far end to the reply's first byte read there. Beside it, in the
// same run, the floor: a bare loop that polls the same kind of line, reads the request and writes
// the same reply at once. Then many answering lines at once, each asked at its own rate.
//
//   brannoc_answer_turnaround [REQUESTS [LINES [PER_SECOND [SECONDS]]]]
//
// Defaults: 2000 requests for one line and for the floor; 64 lines asked 100 times a second each
// for 10 s. Prints median and p99 of each and the lines' time-outs (no reply within 1 s).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bench/turnaround_figures.h"
#include "cli/running/answer_runner.h"
#include "platform/serial/serial_api.h"
#include "tests/support/pty_pair.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr char kRequest[] = "*IDN?\n";
constexpr char kReply[] = "BRANNOC,PSU-3010,SN000123,1.0\n";
constexpr auto kPatience = std::chrono::seconds(1);

brannoc::answer::Rules Rules() {
  auto parsed = brannoc::answer::ParseRules(
      "[framing]\nend = ['\\n']\n[[rule]]\nname = \"identify\"\nexact = '*IDN?'\nreply = "
      "'BRANNOC,PSU-3010,SN000123,1.0\\n'\n",
      "bench");
  if (!std::holds_alternative<brannoc::answer::Rules>(parsed)) std::abort();
  return std::get<brannoc::answer::Rules>(std::move(parsed));
}

// Asks once on `master`: the time from the request written to the reply's first byte, or nullopt
// after kPatience. Reads the whole reply before it returns.
std::optional<nanoseconds> Ask(int master) {
  const Clock::time_point sent = Clock::now();
  if (::write(master, kRequest, sizeof kRequest - 1) != sizeof kRequest - 1) return std::nullopt;
  std::optional<nanoseconds> first;
  std::size_t got = 0;
  char buffer[256];
  while (got < sizeof kReply - 1) {
    pollfd ready{master, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(sent + kPatience - Clock::now());
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
      return std::nullopt;
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    if (!first) first = Clock::now() - sent;
    got += static_cast<std::size_t>(n);
  }
  return first;
}

// The floor: the slave end polled and answered by a bare loop.
void BareAnswerer(int slave, const std::stop_token& stop) {
  char buffer[256];
  while (!stop.stop_requested()) {
    pollfd ready{slave, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t n = ::read(slave, buffer, sizeof buffer);
    if (n > 0 && buffer[n - 1] == '\n') {
      if (::write(slave, kReply, sizeof kReply - 1) < 0) return;
    }
  }
}

using Figures = brannoc::bench::TurnaroundFigures;
using brannoc::bench::Summarize;

// Asks `requests` times on `master`, one after the other.
Figures AskMany(int master, int requests) {
  return brannoc::bench::AskMany(requests, [master] { return Ask(master); });
}

// One answering line of the program on `pty`'s slave, on a thread of its own.
class Line {
 public:
  Line(brannoc::serial::SerialApi& api, const brannoc::test::PtyPair& pty)
      : values_(brannoc::ValuesFor(pty.SlavePath())),
        runner_(values_, Rules(), std::nullopt, {}, {}, {}, api),
        thread_([this](const std::stop_token& stop) { runner_.Run(stop); }) {}

 private:
  brannoc::LineValues values_;
  brannoc::cli::AnswerRunner runner_;
  std::jthread thread_;
};

// Waits until the line on `master` answers (it opens its port a moment after it starts).
bool Answering(int master) {
  for (int i = 0; i < 100; ++i)
    if (Ask(master)) return true;
  return false;
}

// `lines` lines, each answered by what `answerer` starts on its pty and asked by a thread of its
// own `perSecond` times a second for `seconds`, the lines' asks spread over the period.
template <class StartAnswerer>
Figures AskLines(int lines, int perSecond, int seconds, StartAnswerer answerer) {
  std::vector<std::unique_ptr<brannoc::test::PtyPair>> ptys;
  std::vector<std::shared_ptr<void>> running;
  for (int i = 0; i < lines; ++i) {
    ptys.push_back(std::make_unique<brannoc::test::PtyPair>());
    running.push_back(answerer(*ptys.back()));
  }
  for (const auto& pty : ptys)
    if (!Answering(pty->Master())) {
      std::fprintf(stderr, "a line never answered\n");
      std::exit(1);
    }
  std::vector<std::vector<nanoseconds>> times(static_cast<std::size_t>(lines));
  std::vector<std::size_t> timeouts(static_cast<std::size_t>(lines));
  {
    std::vector<std::jthread> askers;
    const Clock::time_point start = Clock::now() + std::chrono::milliseconds(100);
    const nanoseconds period = nanoseconds(std::chrono::seconds(1)) / std::max(perSecond, 1);
    for (int i = 0; i < lines; ++i)
      askers.emplace_back([&, i] {
        const auto index = static_cast<std::size_t>(i);
        Clock::time_point due = start + period * i / lines;
        for (int k = 0; k < perSecond * seconds; ++k, due += period) {
          std::this_thread::sleep_until(due);
          if (const auto t = Ask(ptys[index]->Master()))
            times[index].push_back(*t);
          else
            ++timeouts[index];
        }
      });
  }
  std::vector<nanoseconds> all;
  std::size_t allTimeouts = 0;
  for (std::size_t i = 0; i < times.size(); ++i) {
    all.insert(all.end(), times[i].begin(), times[i].end());
    allTimeouts += timeouts[i];
  }
  running.clear();  // stops the answerers while their ptys are still there
  return Summarize(std::move(all), allTimeouts);
}

void Print(const char* what, const Figures& f) {
  std::printf("%-40s median %8.1f us   p99 %8.1f us   %zu replies, %zu time-outs\n", what,
              f.medianUs, f.p99Us, f.count, f.timeouts);
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int lines = argc > 2 ? std::atoi(argv[2]) : 64;
  const int perSecond = argc > 3 ? std::atoi(argv[3]) : 100;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 10;
  const std::unique_ptr<brannoc::serial::SerialApi> api = brannoc::serial::MakeSystemSerialApi();

  Figures floor;
  {
    brannoc::test::PtyPair pty;
    std::jthread bare([&pty](const std::stop_token& stop) { BareAnswerer(pty.Slave(), stop); });
    floor = AskMany(pty.Master(), requests);
  }
  Figures one;
  {
    brannoc::test::PtyPair pty;
    const Line line(*api, pty);
    if (!Answering(pty.Master())) {
      std::fprintf(stderr, "the answering line never answered\n");
      return 1;
    }
    one = AskMany(pty.Master(), requests);
  }
  Print("floor (a bare poll/read/write loop)", floor);
  Print("one answering line", one);
  std::printf("one line beside the floor: median %+.1f us, p99 %+.1f us\n",
              one.medianUs - floor.medianUs, one.p99Us - floor.p99Us);

  // Many lines, each asked by a thread of its own at its rate: bare loops first, then the
  // program's lines.
  char what[96];
  std::snprintf(what, sizeof what, "floor, %d lines x %d requests/s", lines, perSecond);
  const Figures manyFloor = AskLines(lines, perSecond, seconds, [](brannoc::test::PtyPair& pty) {
    return std::make_shared<std::jthread>(
        [&pty](const std::stop_token& stop) { BareAnswerer(pty.Slave(), stop); });
  });
  Print(what, manyFloor);
  std::snprintf(what, sizeof what, "%d answering lines x %d requests/s", lines, perSecond);
  const Figures many = AskLines(lines, perSecond, seconds, [&api](brannoc::test::PtyPair& pty) {
    return std::make_shared<Line>(*api, pty);
  });
  Print(what, many);
  std::printf("%d lines beside the floor: median %+.1f us, p99 %+.1f us\n", lines,
              many.medianUs - manyFloor.medianUs, many.p99Us - manyFloor.p99Us);
  return many.timeouts == 0 ? 0 : 1;
}
