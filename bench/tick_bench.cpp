// One send tick on a pseudo-terminal (take the lock file, open, set the line up, write the 116-byte
// Dravel message, wait for it to drain, close, remove the lock file) beside the floor: the same
// system calls made directly, with nothing around them. Compare BM_WriteToPort and BM_RunTick
// (which adds the message and the outcome; BM_RunTickWindow also the window's conversion of its
// texts at every tick) with BM_SystemCallFloor; the tick should stay within 1.25 times the floor.
// BM_ProtocolFloor adds the calls the lock file's and the settings' rules ask for, bare: the tick
// beside it is what the tick costs beyond its system calls.
// BM_RunTickTemplate makes the message from a template of twenty fields and a CRC.
//
// With the port held (--hold), BM_HeldTick is a whole tick through a port opened once; compare it
// with BM_WriteAndDrainFloor, the bare write and drain on a descriptor opened once.
//
// At the end the run prints each tick's CPU time as a multiple of its floor's, from the medians of
// the repetitions (--benchmark_repetitions=N; the machine may be busy, so run several).
//
// COM1 is mapped to the pty slave and COM2..COM9 to a path that does not exist, so the benchmark
// can never reach a real serial port.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "bench/system_call_floor.h"
#include "transmit/line_values.h"
#include "transmit/messages.h"
#include "transmit/port_output.h"
#include "transmit/sender_port.h"
#include "transmit/tick.h"

namespace {

// The far end of the line: reads the master side as fast as it comes, so that no write waits for
// the pty's small buffer.
class FarEnd {
 public:
  bool Open() {
    char name[256] = {};
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&master_, &slave_, name, &raw, nullptr) != 0) return false;
    slavePath_ = name;
    reader_ = std::thread([this] { Drain(); });
    return true;
  }
  void Close() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    ::close(slave_);
    ::close(master_);
  }
  const std::string& SlavePath() const { return slavePath_; }

 private:
  void Drain() {
    char chunk[4096];
    while (!stop_) {
      pollfd ready{master_, POLLIN, 0};
      if (::poll(&ready, 1, 50) > 0 && ::read(master_, chunk, sizeof chunk) < 0) break;
    }
  }
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

FarEnd farEnd;

const std::string kDravel = brannoc::SampleMessageBytes(brannoc::SampleMessages()[0]);

// The system's serial backend, made once as the program's entry makes it.
brannoc::serial::SerialApi& SystemSerial() {
  static const std::unique_ptr<brannoc::serial::SerialApi> api =
      brannoc::serial::MakeSystemSerialApi();
  return *api;
}

void BM_WriteToPort(benchmark::State& state) {
  const brannoc::LineSettings line{.portName = "COM1", .baudRate = 19200, .frame = {}};
  for (auto _ : state)
    benchmark::DoNotOptimize(brannoc::WriteToPort(line, kDravel, SystemSerial()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDravel.size()));
}
BENCHMARK(BM_WriteToPort);

class BenchSettings : public brannoc::SendSettings {
 public:
  std::string PortText() const override { return "1"; }
  std::string BaudText() const override { return "19200"; }
  std::string FrameText() const override { return "8N1"; }
  int FormatIndex() const override { return brannoc::Dravel; }
  std::string FileName() const override { return {}; }
};

// The whole tick as a line of the command line runs it: the values converted once beforehand, the
// message built and the outcome made as well.
void BM_RunTick(benchmark::State& state) {
  brannoc::LineValues values = brannoc::ValuesFor("COM1");
  values.line.baudRate = 19200;
  brannoc::SenderState sender{.sending = true, .buffer = {}};
  brannoc::SenderPort port(SystemSerial());
  for (auto _ : state) {
    const brannoc::TickOutcome outcome = brannoc::RunTick(values, sender, port);
    if (outcome.result != brannoc::TickResult::Sent) state.SkipWithError("a tick failed");
  }
}
BENCHMARK(BM_RunTick);

// The window's tick: its controls' texts read and converted at every tick, as before.
void BM_RunTickWindow(benchmark::State& state) {
  const BenchSettings settings;
  brannoc::SenderState sender{.sending = true, .buffer = {}};
  for (auto _ : state) {
    const brannoc::TickOutcome outcome = brannoc::RunTick(settings, sender, SystemSerial());
    if (outcome.result != brannoc::TickResult::Sent) state.SkipWithError("a tick failed");
  }
}
BENCHMARK(BM_RunTickWindow);

// A live message: twenty fields filled at each tick and a CRC-16/ARC over them, in the Vesk
// frame. Compare with BM_RunTick: the template should cost within 1.1 times the fixed message.
class TemplateSettings : public BenchSettings {
 public:
  TemplateSettings()
      : message_(std::get<brannoc::tpl::MessageTemplate>(brannoc::tpl::ParseTemplate(
            "\\x01{begin}00 {counter:04} {date:%y/%m/%d} {time:%H:%M:%S}"
            " #0:{ramp:0..1000 step 7} #1:{random:0..400 seed=1} #2:{random:2000..3000 seed=2}"
            " #3:{ramp:2800..2900 step 1} #4:{counter} #5:{counter:06} #6:{random:30000..31000 "
            "seed=3}"
            " #7:{ramp:500..600 step 2} #8:{ramp:500..600 step 3} #9:{random:400..450 seed=4}"
            " #10:{random:500..600 seed=5} #11:{ramp:-1.5..1.5 step 0.1} #12:{random:0.0..9.9 "
            "seed=6}"
            " #13:{counter:08} #14:{utctime:%H:%M:%S.%3N} #15:{random:0..9 seed=7}"
            "\\x03{end}{crc16-arc}\\r\\n"))) {}
  const brannoc::tpl::MessageTemplate* Template() const override { return &message_; }

 private:
  brannoc::tpl::MessageTemplate message_;
};

void BM_RunTickTemplate(benchmark::State& state) {
  const TemplateSettings settings;
  brannoc::SenderState sender{.sending = true, .buffer = {}};
  for (auto _ : state) {
    const brannoc::TickOutcome outcome = brannoc::RunTick(settings, sender, SystemSerial());
    if (outcome.result != brannoc::TickResult::Sent) state.SkipWithError("a tick failed");
  }
}
BENCHMARK(BM_RunTickTemplate);

// The least a tick can do: each system call once, no checks, the settings prepared beforehand.
void BM_SystemCallFloor(benchmark::State& state) {
  const brannoc::bench::SystemCallFloor floor(farEnd.SlavePath(), kDravel, B19200);
  for (auto _ : state) benchmark::DoNotOptimize(floor.Tick());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDravel.size()));
}
BENCHMARK(BM_SystemCallFloor);

// The floor of the calls the tick's rules ask for (see ProtocolFloor).
void BM_ProtocolFloor(benchmark::State& state) {
  const brannoc::bench::ProtocolFloor floor(farEnd.SlavePath(), kDravel, B19200);
  for (auto _ : state) benchmark::DoNotOptimize(floor.Tick());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDravel.size()));
}
BENCHMARK(BM_ProtocolFloor);

// The tick of a line that holds its port: the settings converted, the message built, written and
// drained, the outcome made; the open and set-up only once, before the timing starts.
class HeldSettings : public BenchSettings {
 public:
  brannoc::PortControls Controls() const override {
    brannoc::PortControls controls;
    controls.hold = true;
    return controls;
  }
};

void BM_HeldTick(benchmark::State& state) {
  const HeldSettings settings;
  brannoc::SenderState sender{.sending = true, .buffer = {}};
  brannoc::SenderPort port(SystemSerial());
  if (brannoc::RunTick(settings, sender, port).result != brannoc::TickResult::Sent)
    state.SkipWithError("the first tick failed");
  for (auto _ : state) {
    const brannoc::TickOutcome outcome = brannoc::RunTick(settings, sender, port);
    if (outcome.result != brannoc::TickResult::Sent) state.SkipWithError("a tick failed");
  }
}
BENCHMARK(BM_HeldTick);

// The least a held port's tick can do: write the message and wait for it to drain, on a
// descriptor opened and set up beforehand.
void BM_WriteAndDrainFloor(benchmark::State& state) {
  const int fd = ::open(farEnd.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  termios raw{};
  ::cfmakeraw(&raw);
  ::cfsetspeed(&raw, B19200);
  ::tcsetattr(fd, TCSANOW, &raw);
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, kDravel.data(), kDravel.size()));
    int queued = 0;
    ::ioctl(fd, TIOCOUTQ, &queued);
    ::tcdrain(fd);
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDravel.size()));
}
BENCHMARK(BM_WriteAndDrainFloor);

// Each tick beside the floor it is measured against, with the multiple of the floor it should
// stay within where it has one (0: none).
struct Comparison {
  const char* tick;
  const char* floor;
  double goal;
};

constexpr Comparison kComparisons[] = {
    {"BM_WriteToPort", "BM_SystemCallFloor", 1.25}, {"BM_RunTick", "BM_SystemCallFloor", 1.25},
    {"BM_ProtocolFloor", "BM_SystemCallFloor", 0},  {"BM_RunTick", "BM_ProtocolFloor", 0},
    {"BM_RunTickWindow", "BM_SystemCallFloor", 0},  {"BM_RunTickTemplate", "BM_SystemCallFloor", 0},
    {"BM_HeldTick", "BM_WriteAndDrainFloor", 0},
};

// The console's report, and after it each tick's CPU time beside its floor's (the median of the
// repetitions of each), for the ticks and floors that ran.
class BesideTheFloor : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        cpuTimes_[run.run_name.function_name].push_back(run.GetAdjustedCPUTime());
  }

  void Finalize() override {
    bool heading = false;
    for (const Comparison& comparison : kComparisons) {
      const auto tick = cpuTimes_.find(comparison.tick);
      const auto floor = cpuTimes_.find(comparison.floor);
      if (tick == cpuTimes_.end() || floor == cpuTimes_.end()) continue;
      if (!std::exchange(heading, true))
        std::printf("\nCPU time beside the floor (median of each's repetitions):\n");
      const double tickTime = Median(tick->second), floorTime = Median(floor->second);
      const double ratio = tickTime / floorTime;
      std::printf("  %-20s %8.0f ns = %.2f x %-22s %8.0f ns", comparison.tick, tickTime, ratio,
                  comparison.floor, floorTime);
      if (comparison.goal > 0)
        std::printf(" (goal %.2f%s)", comparison.goal, ratio <= comparison.goal ? "" : ", over");
      std::printf("\n");
    }
    ConsoleReporter::Finalize();
  }

 private:
  static double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  }

  std::map<std::string, std::vector<double>> cpuTimes_;
};

void MapPorts(const std::string& com1) {
  for (char port = '2'; port <= '9'; ++port)
    ::setenv((std::string("BRANNOC_COM") + port).c_str(), "/nonexistent/brannoc-unmapped", 1);
  ::setenv("BRANNOC_COM1", com1.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  MapPorts("/nonexistent/brannoc-unmapped");
  if (!farEnd.Open()) {
    std::perror("openpty");
    return 1;
  }
  MapPorts(farEnd.SlavePath());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  BesideTheFloor reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  farEnd.Close();
  return 0;
}
