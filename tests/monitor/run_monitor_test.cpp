// The reader loop on virtual lines, fed the way Brannoc's ticks feed a line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/monitor/monitor.h"
#include "platform/serial/virtual_line.h"
#include "reference_texts.h"
#include "tests/support/unique_dir.h"

namespace brannoc::monitor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Output written by the monitor's thread that a test thread can wait on.
class WatchedOutput : public std::streambuf {
 public:
  std::string Text() const {
    const std::lock_guard lock(mutex_);
    return text_;
  }
  // Waits until `ready` holds for the text, for at most `patience`. Returns whether it did.
  bool WaitUntil(const std::function<bool(const std::string&)>& ready,
                 std::chrono::milliseconds patience = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return ready(text_); });
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) Append(std::string(1, traits_type::to_char_type(c)));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    Append(std::string(s, static_cast<std::size_t>(n)));
    return n;
  }

 private:
  void Append(const std::string& more) {
    {
      const std::lock_guard lock(mutex_);
      text_ += more;
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

std::size_t LineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> records;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
  return records;
}

class RunMonitorTest : public testing::Test {
 protected:
  ~RunMonitorTest() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // Writes `bytes` the way a simple sender does (open the name, write, close), then waits until
  // the monitor's end holds them all, so that a monitor started afterwards finds them waiting.
  void SendAndWaitUntilWaiting(const std::string& bytes) {
    const int fd = ::open(line.LinkPath().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int waiting = 0;
    while (::ioctl(line.MasterFd(), FIONREAD, &waiting) == 0 &&
           static_cast<std::size_t>(waiting) < bytes.size() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(static_cast<std::size_t>(waiting), bytes.size());
  }

  const fs::path root = test::MakeUniqueDir("brannoc-monitor");
  serial::VirtualLine line{root / "lines"};
  MonitorOptions options = [] {
    MonitorOptions defaults;
    defaults.references = test::References();
    return defaults;
  }();
  std::atomic<bool> stop = false;
};

// Sends `message` the way a tick of Brannoc does: opens the name exclusively, sets the line up,
// writes and closes again.
void SendAsATick(const fs::path& name, const std::string& message) {
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "errno " << errno;
  EXPECT_EQ(::ioctl(fd, TIOCEXCL), 0);
  termios line{};
  EXPECT_EQ(::tcgetattr(fd, &line), 0);
  ::cfmakeraw(&line);
  ::cfsetspeed(&line, B9600);
  EXPECT_EQ(::tcsetattr(fd, TCSANOW, &line), 0);
  EXPECT_EQ(::write(fd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
  ::ioctl(fd, TIOCNXCL);
  ::close(fd);
}

// Ticks of a sender that opens and closes the line each time: one message shown per tick, in
// order, each named after the known message it is.
TEST_F(RunMonitorTest, ShowsEachTickOnAVirtualLineAsOneNamedMessage) {
  std::string changed = test::kDravel;
  changed.at(16) = '1';
  const std::vector<std::string> ticks = {test::kDravel, test::kZobrin, changed, "hello\r\n"};
  options.json = true;

  WatchedOutput watched;
  std::ostream out(&watched);
  MonitorResult result;
  std::thread monitor([&] { result = RunMonitor(line.MasterFd(), options, out, stop); });
  for (std::size_t tick = 0; tick < ticks.size(); ++tick) {
    SendAsATick(line.LinkPath(), ticks[tick]);
    // The next tick only once this one has been shown, however loaded the machine: the quiet gap
    // between them is then certain.
    EXPECT_TRUE(watched.WaitUntil([&](const std::string& text) { return LineCount(text) > tick; }))
        << "tick " << tick << " was not shown";
  }
  stop = true;
  monitor.join();

  EXPECT_EQ(result.end, MonitorEnd::Stopped);
  EXPECT_EQ(result.error, "");
  const auto records = JsonLines(watched.Text());
  ASSERT_EQ(records.size(), ticks.size()) << watched.Text();
  const std::vector<std::pair<nlohmann::json, std::string>> named = {
      {"Dravel", "exact"}, {"Zobrin", "exact"}, {"Dravel", "near"}, {nullptr, "unknown"}};
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].at("length"), ticks[i].size());
    EXPECT_EQ(records[i].at("name"), named[i].first);
    EXPECT_EQ(records[i].at("match"), named[i].second);
    EXPECT_EQ(records[i].at("gap_ms").is_null(), i == 0);
    if (i > 0) {
      EXPECT_GT(records[i].at("gap_ms").get<double>(), 0);
    }
  }
  EXPECT_EQ(records[2].at("diffs").size(), 1u);
}

struct OutputCase {
  const char* name;
  StatusMode status;
  bool json;
  std::string prefix;
  std::string suffix;
};

class OutputModeTest : public RunMonitorTest, public testing::WithParamInterface<OutputCase> {};

// Bytes already waiting when the monitor is told to stop are still read and shown, in the form
// asked for, and kept in the raw file exactly.
TEST_P(OutputModeTest, ShowsWhatWaitsAtStopAndKeepsTheRawBytes) {
  std::string sent = test::kDravel;
  sent[16] = '1';
  SendAndWaitUntilWaiting(sent);
  options.status = GetParam().status;
  options.json = GetParam().json;
  options.rawFile = root / "raw.bin";
  stop = true;

  std::ostringstream out;
  const MonitorResult result = RunMonitor(line.MasterFd(), options, out, stop);
  EXPECT_EQ(result.end, MonitorEnd::Stopped);
  const std::string text = out.str();
  EXPECT_EQ(text.substr(0, GetParam().prefix.size()), GetParam().prefix) << text;
  ASSERT_GE(text.size(), GetParam().suffix.size());
  EXPECT_EQ(text.substr(text.size() - GetParam().suffix.size()), GetParam().suffix) << text;
  EXPECT_NE(text.find(GetParam().json ? "\"name\":\"Dravel\"" : "Dravel, differs in 1 byte\n"),
            std::string::npos)
      << text;

  std::ifstream raw(root / "raw.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(raw), {}), sent);
}

const std::string kLastRow = "30 30 30 0d" + std::string(38, ' ') + "000<CR>\n";
const std::string kDiffLine = "  at 16: expected 30 \"0\", got 31 \"1\"\n\n";
const std::string kStatus = "messages 1  bytes 116  period -";

INSTANTIATE_TEST_SUITE_P(
    Modes, OutputModeTest,
    testing::Values(OutputCase{"Blocks", StatusMode::Off, false, "", kLastRow + kDiffLine},
                    OutputCase{"PeriodicStatus", StatusMode::Periodic, false, "",
                               kDiffLine + kStatus + "\n"},
                    OutputCase{"StatusInPlace", StatusMode::InPlace, false,
                               "messages 0  bytes 0  period -\r\x1b[K", kDiffLine + kStatus + "\n"},
                    // JSON lines stay pure: no status line whatever was asked.
                    OutputCase{"JsonWithoutStatus", StatusMode::InPlace, true, "{\"time\":\"",
                               "\"cut\":false}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunMonitorTest, EndOfInputShowsTheMessageInProgress) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  ASSERT_EQ(::write(pipeEnds[1], "\x02OK\x03", 4), 4);
  ::close(pipeEnds[1]);
  std::ostringstream out;
  const MonitorResult result = RunMonitor(pipeEnds[0], options, out, stop);
  ::close(pipeEnds[0]);
  EXPECT_EQ(result.end, MonitorEnd::EndOfInput);
  EXPECT_NE(out.str().find("  4 bytes  unknown\n  0000  02 4f 4b 03"), std::string::npos)
      << out.str();
}

TEST_F(RunMonitorTest, AFailedLineEndsTheMonitorWithTheReason) {
  // A pseudo-terminal whose only slave has closed: reading the master fails.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  ::close(slave);
  std::ostringstream out;
  const MonitorResult result = RunMonitor(master, options, out, stop);
  ::close(master);
  EXPECT_EQ(result.end, MonitorEnd::LineFailed);
  EXPECT_NE(result.error, "");
}

TEST_F(RunMonitorTest, ARawFileThatCannotBeMadeEndsTheMonitorBeforeReading) {
  SendAndWaitUntilWaiting("abc");
  options.rawFile = root / "missing" / "raw.bin";
  std::ostringstream out;
  const MonitorResult result = RunMonitor(line.MasterFd(), options, out, stop);
  EXPECT_EQ(result.end, MonitorEnd::RawFileFailed);
  EXPECT_NE(result.error.find("raw.bin"), std::string::npos) << result.error;
  EXPECT_EQ(out.str(), "");
  int waiting = 0;
  ASSERT_EQ(::ioctl(line.MasterFd(), FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 3);
}

}  // namespace
}  // namespace brannoc::monitor
