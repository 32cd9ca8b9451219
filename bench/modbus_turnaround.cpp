// How fast a Modbus line replies, measured where the master is. First one line: from an FC 3
// request for 10 holding registers written at a pseudo-terminal's far end to the reply's first
// byte read there, the program's Modbus line (AnswerRunner) in-process on the pty. Beside it, in
// the same run, two floors: a bare loop that polls the same kind of line, reads the same request
// and writes the same reply bytes at once, and the same loop holding the reply back for the frame
// gap first, as every reply of the line is (3.5 characters: 2.005 ms at 19200 8E1).
//
// Then a rig: `brannoc-cli run` with LINES Modbus lines, one slave each on a pty of its own, each
// polled by a libmodbus master (a thread of its own, 1 s time-out) PER_SECOND times a second for
// SECONDS, beside the same masters polling bare loops that hold the reply back for the frame gap.
// A poll is timed by the master around modbus_read_registers: the request written, the reply's
// wait and its bytes read. The rig's own turnaround (request's last byte read to reply written)
// comes from its lines' summaries.
//
//   brannoc_modbus_turnaround [REQUESTS [LINES [PER_SECOND [SECONDS]]]]
//
// Defaults: 2000 requests for the line and each floor; 32 lines polled 50 times a second each for
// 10 s. Prints median and p99 of each, the line beside the floors, and the time-outs (there must
// be none: the exit status is 1 otherwise, or when a reply is not the declared one).
#include <fcntl.h>
#include <modbus.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bench/turnaround_figures.h"
#include "cli/running/answer_runner.h"
#include "platform/serial/serial_api.h"
#include "tests/support/unique_dir.h"
#include "transmit/modbus/declaration_file.h"
#include "transmit/modbus/protocol.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr int kSlave = 1;
constexpr int kRegisters = 10;
constexpr int kBaud = 19200;
constexpr auto kPatience = std::chrono::seconds(1);

// Holding registers 0 to 9 of slave 1 hold 1000 to 1009.
std::uint16_t Declared(int address) {
  return static_cast<std::uint16_t>(1000 + address);
}

std::string Declaration() {
  std::string text = "protocol = \"modbus-rtu\"\n[[slave]]\nid = " + std::to_string(kSlave) + "\n";
  for (int address = 0; address < kRegisters; ++address)
    text += "[[slave.holding]]\naddress = " + std::to_string(address) +
            "\nvalue = " + std::to_string(Declared(address)) + "\n";
  return text;
}

// The request (FC 3, registers 0 to 9 of the slave) and the reply the slave owes it.
const std::string& Request() {
  static const std::string request = [] {
    std::string frame{static_cast<char>(kSlave), 3, 0, 0, 0, static_cast<char>(kRegisters)};
    brannoc::modbus::AppendCrc(frame);
    return frame;
  }();
  return request;
}
const std::string& Reply() {
  static const std::string reply = [] {
    std::string frame{static_cast<char>(kSlave), 3, static_cast<char>(2 * kRegisters)};
    for (int address = 0; address < kRegisters; ++address) {
      frame += static_cast<char>(Declared(address) >> 8);
      frame += static_cast<char>(Declared(address) & 0xFF);
    }
    brannoc::modbus::AppendCrc(frame);
    return frame;
  }();
  return reply;
}

// The frame gap at kBaud 8E1: the least time the line holds a reply back.
nanoseconds FrameGap() {
  return brannoc::modbus::TimingFor(kBaud, 11).frameGap;
}

// A pseudo-terminal pair in raw mode.
class Pty {
 public:
  Pty() {
    char name[256] = {};
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&master_, &slave_, name, &raw, nullptr) != 0) {
      std::perror("openpty");
      std::exit(1);
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    path_ = name;
  }
  ~Pty() {
    ::close(master_);
    ::close(slave_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  int Master() const { return master_; }
  int Slave() const { return slave_; }
  const std::string& Path() const { return path_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Asks once on `master`: the time from the request written to the reply's first byte, or nullopt
// after `patience` or when the reply is not the declared one. Reads the whole reply.
std::optional<nanoseconds> Ask(int master, nanoseconds patience = kPatience) {
  const std::string& request = Request();
  const Clock::time_point sent = Clock::now();
  if (::write(master, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
    return std::nullopt;
  std::optional<nanoseconds> first;
  std::string reply;
  char buffer[256];
  while (reply.size() < Reply().size()) {
    pollfd ready{master, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(sent + patience - Clock::now());
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
      return std::nullopt;
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    if (!first) first = Clock::now() - sent;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  if (reply != Reply()) return std::nullopt;
  return first;
}

// The floor: the slave end polled by a bare loop that reads the request and writes the reply,
// `gap` after the request's last byte was read (at once for zero).
void BareSlave(int slave, nanoseconds gap, const std::stop_token& stop) {
  char buffer[256];
  std::size_t got = 0;
  while (!stop.stop_requested()) {
    pollfd ready{slave, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t n = ::read(slave, buffer, sizeof buffer);
    if (n <= 0) continue;
    got += static_cast<std::size_t>(n);
    if (got < Request().size()) continue;
    got = 0;
    if (gap > nanoseconds::zero()) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const std::int64_t due = now.tv_sec * 1'000'000'000LL + now.tv_nsec + gap.count();
      const timespec at{static_cast<time_t>(due / 1'000'000'000),
                        static_cast<long>(due % 1'000'000'000)};
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
      }
    }
    if (::write(slave, Reply().data(), Reply().size()) < 0) return;
  }
}

using Figures = brannoc::bench::TurnaroundFigures;
using brannoc::bench::Summarize;

// Asks `requests` times on `master`, one after the other.
Figures AskMany(int master, int requests) {
  return brannoc::bench::AskMany(requests, [master] { return Ask(master); });
}

brannoc::modbus::LineDeclaration ParsedDeclaration() {
  auto parsed = brannoc::modbus::ParseDeclaration(Declaration());
  if (!std::holds_alternative<brannoc::modbus::LineDeclaration>(parsed)) std::abort();
  return std::get<brannoc::modbus::LineDeclaration>(std::move(parsed));
}

// The program's Modbus line on `pty`'s slave at kBaud 8E1, on a thread of its own.
class Line {
 public:
  Line(brannoc::serial::SerialApi& api, const Pty& pty)
      : values_(Values(pty)),
        runner_(values_, ParsedDeclaration(), std::nullopt, {}, {}, {}, api),
        thread_([this](const std::stop_token& stop) { runner_.Run(stop); }) {}

 private:
  static brannoc::LineValues Values(const Pty& pty) {
    brannoc::LineValues values = brannoc::ValuesFor(pty.Path());
    values.line.baudRate = kBaud;
    values.line.frame = {.dataBits = 8, .parity = brannoc::serial::EVENPARITY, .stopBits = 1};
    return values;
  }

  brannoc::LineValues values_;
  brannoc::cli::AnswerRunner runner_;
  std::jthread thread_;
};

std::vector<std::unique_ptr<Pty>> MakePtys(int count) {
  std::vector<std::unique_ptr<Pty>> ptys;
  ptys.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) ptys.push_back(std::make_unique<Pty>());
  return ptys;
}

// A libmodbus master on a pty's master end. The line holds the slave path and the master end has
// no path to open: libmodbus is handed the descriptor instead (a pty keeps no rate or parity,
// so modbus_connect's line settings would change nothing). modbus_free leaves it open.
class Master {
 public:
  explicit Master(const Pty& pty) : context_(modbus_new_rtu(pty.Path().c_str(), kBaud, 'E', 8, 1)) {
    if (!context_ || modbus_set_socket(context_, pty.Master()) != 0 ||
        modbus_set_slave(context_, kSlave) != 0) {
      std::fprintf(stderr, "libmodbus: %s\n", modbus_strerror(errno));
      std::exit(1);
    }
  }
  ~Master() { modbus_free(context_); }
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  // One poll of the registers within `patience`: its time, or nullopt when it timed out, failed or
  // read other values than the declared ones.
  std::optional<nanoseconds> Poll(std::chrono::microseconds patience) {
    modbus_set_response_timeout(context_, static_cast<std::uint32_t>(patience.count() / 1'000'000),
                                static_cast<std::uint32_t>(patience.count() % 1'000'000));
    std::uint16_t registers[kRegisters] = {};
    const Clock::time_point start = Clock::now();
    const int got = modbus_read_registers(context_, 0, kRegisters, registers);
    const nanoseconds took = Clock::now() - start;
    if (got != kRegisters) return std::nullopt;
    for (int address = 0; address < kRegisters; ++address)
      if (registers[address] != Declared(address)) return std::nullopt;
    return took;
  }

 private:
  modbus_t* context_;
};

// `lines` masters, each polling its pty `perSecond` times a second for `seconds` on a thread of
// its own, the lines' polls spread over the period. Each line is first asked once with time to
// start (what answers it may open its port a moment later).
Figures PollLines(const std::vector<std::unique_ptr<Pty>>& ptys, int perSecond, int seconds) {
  const std::size_t lines = ptys.size();
  std::vector<std::unique_ptr<Master>> masters;
  masters.reserve(lines);
  for (const auto& pty : ptys) {
    masters.push_back(std::make_unique<Master>(*pty));
    if (!masters.back()->Poll(std::chrono::seconds(10))) {
      std::fprintf(stderr, "a line never answered\n");
      std::exit(1);
    }
  }
  std::vector<std::vector<nanoseconds>> times(lines);
  std::vector<std::size_t> timeouts(lines);
  {
    std::vector<std::jthread> pollers;
    pollers.reserve(lines);
    const Clock::time_point start = Clock::now() + std::chrono::milliseconds(100);
    const nanoseconds period = nanoseconds(std::chrono::seconds(1)) / std::max(perSecond, 1);
    for (std::size_t i = 0; i < lines; ++i)
      pollers.emplace_back([&, i] {
        Clock::time_point due = start + period * i / lines;
        for (int k = 0; k < perSecond * seconds; ++k, due += period) {
          std::this_thread::sleep_until(due);
          if (const auto t = masters[i]->Poll(kPatience))
            times[i].push_back(*t);
          else
            ++timeouts[i];
        }
      });
  }
  std::vector<nanoseconds> all;
  std::size_t allTimeouts = 0;
  for (std::size_t i = 0; i < lines; ++i) {
    all.insert(all.end(), times[i].begin(), times[i].end());
    allTimeouts += timeouts[i];
  }
  return Summarize(std::move(all), allTimeouts);
}

// What the rig's lines said of themselves at the end.
struct RigAccount {
  int exitStatus = -1;
  std::size_t lines = 0;  // summaries read
  std::uint64_t replied = 0;
  std::uint64_t failures = 0;  // replies or reads that failed
  double worstMedianMs = 0;    // the line with the highest median turnaround
  double worstP95Ms = 0;       // the highest 95th percentile of any line
  double worstMs = 0;          // the longest turnaround of any line
};

// `brannoc-cli run` with one Modbus line on each pty, polled by libmodbus masters.
Figures PollRig(const std::vector<std::unique_ptr<Pty>>& ptys, int perSecond, int seconds,
                RigAccount& account) {
  const auto folder = brannoc::test::MakeUniqueDir("brannoc-modbus-bench");
  const std::string declaration = (folder / "slave.toml").string();
  std::ofstream(declaration) << Declaration();
  const std::string rigPath = (folder / "rig.toml").string();
  {
    std::ofstream rig(rigPath);
    for (std::size_t i = 0; i < ptys.size(); ++i)
      rig << "[[line]]\nname = \"m" << i << "\"\nport = \"" << ptys[i]->Path()
          << "\"\nbaud = " << kBaud << "\nframe = \"8E1\"\nrules = \"" << declaration << "\"\n";
  }
  const std::string output = (folder / "out.jsonl").string();
  const std::string errors = (folder / "err.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> texts{BRANNOC_CLI_PROGRAM, "run", "--json", rigPath};
  std::vector<char*> args;
  args.reserve(texts.size() + 1);
  for (std::string& text : texts) args.push_back(text.data());
  args.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  const Figures figures = PollLines(ptys, perSecond, seconds);
  ::kill(child, SIGINT);
  int status = 0;
  ::waitpid(child, &status, 0);
  account.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

  std::ifstream in(output);
  for (std::string text; std::getline(in, text);) {
    if (text.find("\"summary\"") == std::string::npos) continue;
    const nlohmann::json summary = nlohmann::json::parse(text).at("summary");
    ++account.lines;
    account.replied += summary.at("replied").get<std::uint64_t>();
    account.failures += summary.at("reply_failures").get<std::uint64_t>() +
                        summary.at("read_failures").get<std::uint64_t>();
    const auto ms = [&summary](const char* key) {
      return summary.at(key).is_null() ? 0.0 : summary.at(key).get<double>();
    };
    account.worstMedianMs = std::max(account.worstMedianMs, ms("turnaround_median_ms"));
    account.worstP95Ms = std::max(account.worstP95Ms, ms("turnaround_p95_ms"));
    account.worstMs = std::max(account.worstMs, ms("turnaround_worst_ms"));
  }
  std::filesystem::remove_all(folder);
  return figures;
}

void Print(const char* what, const Figures& f) {
  std::printf("%-46s median %8.1f us   p99 %8.1f us   %zu replies, %zu time-outs\n", what,
              f.medianUs, f.p99Us, f.count, f.timeouts);
}

void PrintBeside(const char* what, const Figures& line, const Figures& floor) {
  std::printf("%-46s median %+8.1f us (x%.2f)   p99 %+8.1f us (x%.2f)\n", what,
              line.medianUs - floor.medianUs,
              floor.medianUs > 0 ? line.medianUs / floor.medianUs : 0, line.p99Us - floor.p99Us,
              floor.p99Us > 0 ? line.p99Us / floor.p99Us : 0);
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int lines = argc > 2 ? std::atoi(argv[2]) : 32;
  const int perSecond = argc > 3 ? std::atoi(argv[3]) : 50;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 10;
  const std::unique_ptr<brannoc::serial::SerialApi> api = brannoc::serial::MakeSystemSerialApi();
  const nanoseconds gap = FrameGap();

  const auto bareFloor = [requests](nanoseconds hold) {
    const Pty pty;
    const std::jthread bare(
        [&pty, hold](const std::stop_token& stop) { BareSlave(pty.Slave(), hold, stop); });
    return AskMany(pty.Master(), requests);
  };
  const Figures floor = bareFloor(nanoseconds::zero());
  const Figures floorGap = bareFloor(gap);
  Figures one;
  {
    const Pty pty;
    const Line line(*api, pty);
    // The line opens its port a moment after it starts; the request waits in the pty till then.
    if (!Ask(pty.Master(), std::chrono::seconds(10))) {
      std::fprintf(stderr, "the Modbus line never answered\n");
      return 1;
    }
    one = AskMany(pty.Master(), requests);
  }
  std::printf("FC 3, %d registers (%zu-byte request, %zu-byte reply), %d 8E1: frame gap %.1f us\n",
              kRegisters, Request().size(), Reply().size(), kBaud,
              static_cast<double>(gap.count()) / 1e3);
  Print("floor (a bare poll/read/write loop)", floor);
  Print("floor holding the reply for the frame gap", floorGap);
  Print("one Modbus line", one);
  PrintBeside("the line beside the floor", one, floor);
  PrintBeside("the line beside the floor with the gap", one, floorGap);

  // The rig: bare loops holding the reply for the gap first, then the program's lines.
  char what[96];
  Figures manyFloor;
  {
    const std::vector<std::unique_ptr<Pty>> ptys = MakePtys(lines);
    std::vector<std::jthread> bare;
    bare.reserve(ptys.size());
    for (const auto& pty : ptys)
      bare.emplace_back(
          [&pty, gap](const std::stop_token& stop) { BareSlave(pty->Slave(), gap, stop); });
    manyFloor = PollLines(ptys, perSecond, seconds);
  }
  RigAccount account;
  const Figures rig = PollRig(MakePtys(lines), perSecond, seconds, account);
  std::printf(
      "\n%d lines, each polled by a libmodbus master %d times a second for %d s; a poll "
      "is modbus_read_registers' time\n",
      lines, perSecond, seconds);
  std::snprintf(what, sizeof what, "floor, %d bare loops holding the gap", lines);
  Print(what, manyFloor);
  std::snprintf(what, sizeof what, "rig of %d Modbus lines (brannoc-cli run)", lines);
  Print(what, rig);
  PrintBeside("the rig beside the floor", rig, manyFloor);
  std::printf(
      "the rig's own account: exit status %d, %zu line summaries, %llu replies, %llu "
      "failures; turnaround worst line median %.3f ms, worst p95 %.3f ms, longest %.3f ms\n",
      account.exitStatus, account.lines, static_cast<unsigned long long>(account.replied),
      static_cast<unsigned long long>(account.failures), account.worstMedianMs, account.worstP95Ms,
      account.worstMs);
  const bool good = one.timeouts == 0 && rig.timeouts == 0 && account.exitStatus == 0 &&
                    account.failures == 0 && account.lines == static_cast<std::size_t>(lines);
  return good ? 0 : 1;
}
