// The largest Modbus line a declaration can describe: SLAVES slaves (247, every id there is), each
// with all four tables declared in full (65536 coils, discrete inputs, holding and input
// registers; coils and holding registers writable). The declaration is made here as text, then
// parsed, the line built from it, served one read of the last registers of the last slave and
// reloaded under the same declaration (which carries every written value over). Reports the time
// of each step, the declaration's size and the process's peak resident memory (getrusage).
//
//   brannoc_modbus_load [SLAVES]       SLAVES defaults to 247
//
// Goals at 247 slaves: the declaration parsed and the line built in under a second, and a peak
// resident memory well under 200 MB. Exits 1 when the declaration is refused or the read is not
// answered with the declared values.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "bench/soak_support.h"
#include "platform/file_refusal.h"
#include "transmit/modbus/declaration_file.h"
#include "transmit/modbus/line.h"

namespace {

using namespace brannoc::modbus;
using Clock = std::chrono::steady_clock;

// The declaration of `slaves` slaves with every table full, each table's cells at a value of its
// own, so that a read shows which table it was served from.
std::string LargestDeclaration(long slaves) {
  std::string text = "protocol = \"modbus-rtu\"\n";
  for (long id = 1; id <= slaves; ++id) {
    text += "\n[[slave]]\nid = " + std::to_string(id) + "\n";
    text += "[[slave.coils]]\naddress = 0\ncount = 65536\nwritable = true\n";
    text += "[[slave.discrete]]\naddress = 0\ncount = 65536\nvalue = 1\n";
    text += "[[slave.holding]]\naddress = 0\ncount = 65536\nvalue = 1234\nwritable = true\n";
    text += "[[slave.input]]\naddress = 0\ncount = 65536\nvalue = 42\n";
  }
  return text;
}

double Seconds(Clock::duration elapsed) {
  return std::chrono::duration<double>(elapsed).count();
}

long PeakResidentKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<long> arguments = brannoc::bench::Arguments(argc, argv, {247}, "[SLAVES]");
  if (arguments.empty()) return 2;
  const long slaves = std::min(arguments[0], long{kLastSlaveId});
  const std::string text = LargestDeclaration(slaves);
  const long baseKb = PeakResidentKb();

  const Clock::time_point parseStart = Clock::now();
  auto parsed = ParseDeclaration(text);
  const Clock::time_point parsed_at = Clock::now();
  if (const auto* refused = std::get_if<brannoc::FileError>(&parsed)) {
    std::fprintf(stderr, "refused: %s\n",
                 brannoc::FileRefusal("the declaration", *refused).c_str());
    return 1;
  }
  const LineDeclaration declaration = std::get<LineDeclaration>(std::move(parsed));

  const Clock::time_point buildStart = Clock::now();
  ModbusLine line(declaration, TimingFor(19200, 11), Clock::time_point{}, {});
  const Clock::time_point built = Clock::now();
  const long builtPeakKb = PeakResidentKb();

  // FC 3: 125 holding registers from 65411 of the last slave.
  std::string request{static_cast<char>(slaves), 3, static_cast<char>(0xFF),
                      static_cast<char>(0x83),   0, 125};
  AppendCrc(request);
  const Clock::time_point serveStart = Clock::now();
  const std::vector<Exchange> exchanges =
      line.Feed(request, Clock::time_point{} + std::chrono::seconds(1));
  const Clock::time_point served = Clock::now();
  const bool answered = exchanges.size() == 1 && exchanges[0].outcome == Outcome::Answered &&
                        exchanges[0].readValues == std::vector<std::uint16_t>(125, 1234);

  const Clock::time_point reloadStart = Clock::now();
  line.Reload(declaration);
  const Clock::time_point reloaded = Clock::now();
  const long reloadPeakKb = PeakResidentKb();

  std::printf("declaration: %ld slaves, all four tables of 65536 each, %zu bytes of text\n", slaves,
              text.size());
  std::printf("parse:  %8.3f s\n", Seconds(parsed_at - parseStart));
  std::printf("build:  %8.3f s\n", Seconds(built - buildStart));
  std::printf("load:   %8.3f s  (parse and build; goal under 1 s)\n",
              Seconds(parsed_at - parseStart + built - buildStart));
  std::printf("read:   %8.6f s  (125 registers of slave %ld)\n", Seconds(served - serveStart),
              slaves);
  std::printf("reload: %8.3f s\n", Seconds(reloaded - reloadStart));
  // A reload holds the line before and after at once, so its peak is the higher one.
  std::printf(
      "peak resident memory: %.1f MB loaded, %.1f MB through the reload (%.1f MB before "
      "the declaration; goal well under 200 MB)\n",
      static_cast<double>(builtPeakKb) / 1024, static_cast<double>(reloadPeakKb) / 1024,
      static_cast<double>(baseKb) / 1024);
  if (!answered) {
    std::fprintf(stderr, "the read was not answered with the declared values\n");
    return 1;
  }
  return 0;
}
