// A soak of a whole rig: LINES lines run by `brannoc-cli run`'s own code in this process, TICKS
// ticks each, every INTERVAL ms, the even lines sending the fixed Dravel message and the odd ones
// a file of the longest message, onto pseudo-terminals drained by a thread. Reports, line by line,
// the bytes received against the bytes the line's summary says it sent, and the process's open
// descriptors and resident memory: before the rig starts, once every line has sent 1000 messages
// (warm), at the last look before nine tenths of the schedule have passed (late), and after it
// ended.
//
//   brannoc_rig_soak [LINES [TICKS [INTERVAL_MS]]]      defaults: 16 100000 2
//
// Exits 1 when a byte went missing, a tick failed, a descriptor was left open, or the resident
// memory grew by 1 MB or more from warm to late. (After the end it also holds what the C library
// keeps of the lines' threads for reuse, their stacks and heaps.)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bench/soak_support.h"
#include "cli/commands/run_command.h"
#include "tests/support/pty_pair.h"
#include "transmit/messages.h"

using brannoc::bench::Drain;
using brannoc::bench::ResidentKb;
using brannoc::test::OpenDescriptorCount;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  const std::vector<long> arguments =
      brannoc::bench::Arguments(argc, argv, {16, 100000, 2}, "[LINES [TICKS [INTERVAL_MS]]]");
  if (arguments.empty()) return 2;
  const long lineCount = arguments[0];
  const long ticks = arguments[1];
  const long intervalMs = arguments[2];
  brannoc::test::TempDir dir;
  const std::string file = dir.File("full.bin");
  brannoc::bench::WriteLongestMessageFile(file);
  const std::size_t dravelSize =
      brannoc::SampleMessageBytes(brannoc::SampleMessages()[brannoc::Dravel]).size();
  const auto messageSize = [&](std::size_t line) {
    return line % 2 ? brannoc::MaxMessageSize : dravelSize;
  };

  std::vector<std::unique_ptr<brannoc::test::PtyPair>> ptys;
  std::vector<int> masters;
  {
    std::ofstream rig(dir.File("rig.toml"));
    for (long i = 0; i < lineCount; ++i) {
      ptys.push_back(std::make_unique<brannoc::test::PtyPair>());
      masters.push_back(ptys.back()->Master());
      rig << "[[line]]\nname = \"l" << i << "\"\nport = \"" << ptys.back()->SlavePath()
          << "\"\nbaud = 115200\nevery = \"" << intervalMs << "\"\ncount = " << ticks << "\n"
          << (i % 2 ? "file = \"" + file + "\"\n" : "message = \"dravel\"\n");
    }
  }

  Drain drain(masters);
  // Messages line i has received so far, at the least over all lines.
  const auto fewestMessages = [&] {
    std::uint64_t fewest = UINT64_MAX;
    for (std::size_t i = 0; i < masters.size(); ++i)
      fewest = std::min<std::uint64_t>(fewest, drain.Received(i) / messageSize(i));
    return fewest;
  };

  const int descriptorsBefore = OpenDescriptorCount();
  const long rssBefore = ResidentKb();
  long rssWarm = -1, rssLate = -1;
  const std::string outPath = dir.File("out.txt");
  int status = -1;
  const auto start = std::chrono::steady_clock::now();
  const auto lateLook = start + std::chrono::milliseconds(ticks * intervalMs * 9 / 10);
  {
    std::ofstream out(outPath);
    std::ostringstream err;
    std::stop_source never;
    std::atomic<bool> done{false};
    std::thread rig([&] {
      const brannoc::cli::RunOptions options{.rigFile = dir.File("rig.toml"), .json = false};
      const brannoc::cli::RigControl control{
          .stop = never.get_token(), .abandon = {}, .reloads = [] { return 0u; }};
      const std::unique_ptr<brannoc::serial::SerialApi> serial =
          brannoc::serial::MakeSystemSerialApi();
      status = brannoc::cli::RunRig(options, control, *serial, out, err);
      done = true;
    });
    for (int second = 0; !done; ++second) {
      std::this_thread::sleep_for(200ms);
      if (done) break;
      const long rss = ResidentKb();
      if (rssWarm < 0 && fewestMessages() >= 1000) rssWarm = rss;
      // The late look comes before the lines start ending: a line's summary takes memory of its
      // own for a moment.
      if (rssWarm >= 0 && std::chrono::steady_clock::now() < lateLook) rssLate = rss;
      if (second % 50 == 49)
        std::fprintf(stderr, "%llu messages on the slowest line, resident %ld kB\n",
                     static_cast<unsigned long long>(fewestMessages()), rss);
    }
    rig.join();
    if (!err.str().empty()) std::fprintf(stderr, "%s", err.str().c_str());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // What each line's summary says it sent: "lN: T ticks: S sent, K skipped, F failed".
  std::vector<std::uint64_t> sent(masters.size());
  std::uint64_t allSent = 0, skipped = 0, failed = 0, summaries = 0;
  {
    std::ifstream in(outPath);
    const std::regex summary(R"(^l(\d+): \d+ ticks: (\d+) sent, (\d+) skipped, (\d+) failed)");
    for (std::string text; std::getline(in, text);) {
      std::smatch found;
      if (!std::regex_search(text, found, summary)) continue;
      const std::size_t line = std::stoul(found[1]);
      sent[line] = std::stoull(found[2]) * messageSize(line);
      allSent += std::stoull(found[2]);
      skipped += std::stoull(found[3]);
      failed += std::stoull(found[4]);
      ++summaries;
    }
  }
  std::uint64_t bytesSent = 0;
  for (const std::uint64_t bytes : sent) bytesSent += bytes;
  // Every tick waits for its bytes to drain: they are all in the masters already.
  const auto patience = std::chrono::steady_clock::now() + 10s;
  while (drain.Total() < bytesSent && std::chrono::steady_clock::now() < patience)
    std::this_thread::sleep_for(10ms);
  long linesShort = 0;
  for (std::size_t i = 0; i < masters.size(); ++i) {
    if (drain.Received(i) == sent[i]) continue;
    ++linesShort;
    std::fprintf(stderr, "line l%zu: sent %llu bytes, received %llu\n", i,
                 static_cast<unsigned long long>(sent[i]),
                 static_cast<unsigned long long>(drain.Received(i)));
  }
  const int descriptorsAfter = OpenDescriptorCount();
  const long rssAfter = ResidentKb();

  std::printf("rig              %ld lines every %ld ms, %ld ticks each, exit status %d, %.1f s\n",
              lineCount, intervalMs, ticks, status, seconds);
  std::printf("ticks            %llu sent, %llu skipped, %llu failed; %llu summaries\n",
              static_cast<unsigned long long>(allSent), static_cast<unsigned long long>(skipped),
              static_cast<unsigned long long>(failed), static_cast<unsigned long long>(summaries));
  std::printf("bytes            sent %llu, received %llu, %ld lines short\n",
              static_cast<unsigned long long>(bytesSent),
              static_cast<unsigned long long>(drain.Total()), linesShort);
  std::printf("descriptors      before %d, after %d\n", descriptorsBefore, descriptorsAfter);
  std::printf(
      "resident memory  before %ld kB, warm %ld kB, late %ld kB (%+ld kB since warm), after %ld "
      "kB\n",
      rssBefore, rssWarm, rssLate, rssLate - rssWarm, rssAfter);
  const bool good = status == 0 && linesShort == 0 && failed == 0 &&
                    summaries == static_cast<std::uint64_t>(lineCount) &&
                    descriptorsAfter == descriptorsBefore && rssWarm >= 0 &&
                    rssLate - rssWarm < 1024;
  return good ? 0 : 1;
}
