// The rig file reader on any text: it never crashes, and every refusal points at a line of the
// file and says why; every line it accepts has a name, a port and an interval (or a replay).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "cli/options/rig_file.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brannoc::cli;
  using brannoc::fuzz::Require;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = ParseRig(text);
  if (const auto* error = std::get_if<brannoc::FileError>(&parsed)) {
    Require(error->line >= 1, "a refusal names a line of the file");
    Require(!error->message.empty(), "a refusal says why");
    brannoc::FileRefusal("rig.toml", *error);
    return 0;
  }
  const Rig& rig = std::get<Rig>(parsed);
  Require(!rig.lines.empty(), "an accepted rig has a line");
  for (const RigLine& line : rig.lines) {
    Require(!line.name.empty(), "every line has a name");
    Require(!line.values.line.portName.empty(), "every line has a port");
    Require(line.replay ? !line.interval : line.interval && line.interval->count() > 0,
            "every line has an interval, or a replay and none");
    Require(line.fileLine >= 1, "every line knows where it stands");
  }
  return 0;
}
