// The Modbus line on any bytes, in chunks of any size at any pace: it never crashes, every byte
// fed ends up in exactly one piece of traffic, and every reply is a whole frame for the slave that
// was asked, its CRC right unless the checksum fault chose it.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "tests/fuzz/fuzz_check.h"
#include "transmit/modbus/declaration_file.h"
#include "transmit/modbus/line.h"

namespace {

using namespace brannoc::modbus;

constexpr char kDeclaration[] = R"(
protocol = "modbus-rtu"
[[slave]]
id = 1
fault = "checksum/chance=0.1"
[[slave.coils]]
address = 0
count = 64
writable = true
[[slave.discrete]]
address = 0
count = 16
[[slave.holding]]
address = 0
count = 100
writable = true
[[slave.holding]]
address = 200
type = "f32"
writable = true
min = -1
max = 1
[[slave.input]]
address = 0
type = "u64"
source = "counter:step=1000"
[[slave]]
id = 2
shared = true
[[slave.holding]]
address = 0
count = 10
writable = true
)";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using brannoc::fuzz::Require;
  using namespace std::chrono_literals;
  static const LineDeclaration declaration =
      std::get<LineDeclaration>(ParseDeclaration(kDeclaration));
  ModbusLine line(declaration, TimingFor(19200, 11), Instant{}, {});

  // Each chunk: a byte for its length (0 to 31) and its gap (in 0.5 ms steps), then its bytes.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Instant at{};
  std::size_t fed = 0;
  std::size_t pieces = 0;
  const auto check = [&](const std::vector<Exchange>& exchanges) {
    for (const Exchange& e : exchanges) {
      pieces += e.request.size();
      if (e.reply.empty()) continue;
      Require(e.reply.size() >= 5 && e.reply.size() <= kMaxFrame, "a reply is a whole frame");
      Require(e.outcome == Outcome::Answered || e.outcome == Outcome::Exception,
              "only requests to our slaves are answered");
      Require(e.reply[0] == e.request[0], "a reply carries the slave's id");
      Require(CrcHolds(e.reply) != (e.fault == FaultKind::Checksum), "a reply's CRC is right");
      Require(e.delay >= TimingFor(19200, 11).frameGap, "no reply comes before the frame gap");
    }
  };
  for (std::size_t k = 0; k < input.size();) {
    const auto head = static_cast<std::uint8_t>(input[k++]);
    const std::string_view chunk = input.substr(k, head & 31);
    k += chunk.size();
    at += (head >> 5) * 500us;
    if (const auto wake = line.WakeAt(); wake && *wake <= at) check(line.Wake(*wake));
    check(line.Feed(chunk, at));
    fed += chunk.size();
  }
  if (const auto wake = line.WakeAt()) check(line.Wake(*wake));
  Require(!line.WakeAt(), "silence settles everything pending");
  Require(pieces == fed, "every byte fed is in exactly one piece");
  return 0;
}
