// A soak of the tick: many ticks in a row onto a pseudo-terminal, alternating the fixed Dravel
// message and a file of the longest message, with a thread draining the far end. Reports the bytes
// the far end received against the bytes the ticks wrote, and the process's open descriptors and
// resident memory before and after, so that a leak of either shows.
//
//   brannoc_soak [TICKS]        TICKS defaults to 1000000
//
// Exits 1 when a byte went missing, a tick failed or a descriptor was left open. COM1 is mapped to
// the pty slave, so the soak never reaches a real serial port.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/soak_support.h"
#include "tests/support/pty_pair.h"
#include "tests/support/tick_settings.h"
#include "transmit/tick.h"

using brannoc::bench::Drain;
using brannoc::bench::ResidentKb;
using brannoc::test::OpenDescriptorCount;

int main(int argc, char** argv) {
  const std::vector<long> arguments = brannoc::bench::Arguments(argc, argv, {1000000}, "[TICKS]");
  if (arguments.empty()) return 2;
  const long ticks = arguments[0];
  brannoc::test::TempDir dir;
  const std::string file = dir.File("full.bin");
  brannoc::bench::WriteLongestMessageFile(file);

  brannoc::test::PtyPair pty;
  pty.MapAs('1');
  brannoc::test::TickSettings fixed;
  fixed.baud = "115200";
  brannoc::test::TickSettings special = fixed;
  special.format = brannoc::Special;
  special.file = file;
  brannoc::SenderState sender{.sending = true, .buffer = {}};

  const int descriptorsBefore = OpenDescriptorCount();
  const long rssBefore = ResidentKb();
  std::uint64_t sent = 0;
  long failed = 0;
  long rssWarm = rssBefore;
  const auto start = std::chrono::steady_clock::now();
  const std::unique_ptr<brannoc::serial::SerialApi> serial = brannoc::serial::MakeSystemSerialApi();
  {
    Drain drain({pty.Master()});
    for (long i = 0; i < ticks; ++i) {
      const brannoc::TickOutcome outcome =
          brannoc::RunTick(i % 2 ? special : fixed, sender, *serial);
      sent += outcome.bytesWritten;
      if (outcome.result != brannoc::TickResult::Sent && ++failed <= 5)
        std::fprintf(stderr, "tick %ld: %s\n", i + 1,
                     std::string(brannoc::ResultName(outcome.result)).c_str());
      // The first thousand ticks settle the allocator and the C library's one-time state.
      if (i + 1 == std::min(ticks, 1000L)) rssWarm = ResidentKb();
      if ((i + 1) % 100000 == 0) std::fprintf(stderr, "%ld ticks\n", i + 1);
    }
    // Every tick waits for its bytes to drain, so they are all in the master already; give the
    // reader a generous while to take the last ones.
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (drain.Total() < sent && std::chrono::steady_clock::now() < patience)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::uint64_t received = drain.Total();
    const int descriptorsAfter = OpenDescriptorCount();
    const long rssAfter = ResidentKb();
    std::printf("ticks            %ld in %.1f s (%.1f us each), %ld failed\n", ticks, seconds,
                seconds * 1e6 / static_cast<double>(ticks), failed);
    std::printf("bytes            sent %llu, received %llu\n",
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received));
    std::printf("descriptors      before %d, after %d\n", descriptorsBefore, descriptorsAfter);
    std::printf(
        "resident memory  before %ld kB, after 1000 ticks %ld kB, after %ld kB (%+ld kB "
        "since 1000 ticks)\n",
        rssBefore, rssWarm, rssAfter, rssAfter - rssWarm);
    const bool good = received == sent && failed == 0 && descriptorsAfter == descriptorsBefore;
    return good ? 0 : 1;
  }
}
