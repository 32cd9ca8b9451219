// What a Modbus line is declared to be: its slaves, their values, reply delays and faults. Read
// from TOML by LoadDeclaration (declaration_file.h) or built in code; the line (line.h) runs it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transmit/modbus/values.h"
#include "transmit/template/message_template.h"

namespace brannoc::modbus {

// A value that moves on its own: one field of the template language ("ramp:220.0..240.0
// step=0.5", "counter:start=1000", "random:0..5 seed=3", "utctime:%s"), filled once per second of
// the line's run (tick 1 in the first second) and read as a number.
struct ValueSource {
  std::string text;  // as declared, without braces
  tpl::MessageTemplate field;
};

// One declared run of values in a table: `count` values of `type` from `address` on.
struct ValueDeclaration {
  Table table = Table::HoldingRegisters;
  std::string name;  // optional, for the operator's own reading
  std::uint16_t address = 0;
  std::uint32_t count = 1;
  ValueType type = ValueType::U16;
  WordOrder order = WordOrder::HighFirst;
  Number initial = std::uint64_t{0};
  std::optional<ValueSource> source;  // a moving value; never writable
  // The master may write it (coils and holding registers only). A write that leaves it outside
  // min..max is refused with exception 03 and changes nothing.
  bool writable = false;
  std::optional<double> min;
  std::optional<double> max;
  std::uint32_t fileLine = 0;  // where it was declared, from 1; 0 when built in code

  // The cells (registers or bits) it takes.
  std::uint32_t Cells() const { return count * InfoOf(type).registers; }
};

// Whether `a` and `b` declare the same value: the same table, address, count, type, word order,
// initial content (as laid out: 1 and 1.0 are the same initial of a u16), source, writable, min
// and max. The name and the file line are for the operator's reading and do not count. What a
// reload carries over is judged by this alone (Slave::KeepWrittenValues).
bool SameValue(const ValueDeclaration& a, const ValueDeclaration& b);

// A reply's delay after the request's last byte: `low` when it equals `high`, otherwise uniform
// over low..high in whole microseconds, drawn per request from `seed`. Never shorter than the
// line's frame gap (LineTiming::frameGap), so that an RS-485 master has released its driver.
struct Delay {
  std::chrono::microseconds low{0};
  std::chrono::microseconds high{0};
  std::uint64_t seed = 1;

  bool operator==(const Delay&) const = default;
};

// Deliberate faults in a slave's replies, to test how a master copes.
enum class FaultKind : std::uint8_t {
  None,
  NoReply,    // the request is served (writes are applied) but nothing is sent
  Late,       // the reply is sent FaultRule::late after its delay
  BadCrc,     // the reply's CRC has every bit inverted
  WrongId,    // the reply carries the next slave id (247 becomes 1)
  Exception,  // exception FaultRule::exception (04 or 06) in place of the reply; nothing written
};
inline constexpr std::size_t kFaultKindCount = 6;

// "no-reply", "late", "bad-crc", "wrong-id", "exception"; "none" for None.
std::string_view FaultName(FaultKind kind);

// A fault applied to request n of a slave (its requests counted from 1): every Nth, or with a
// seeded probability; both the same from run to run.
struct FaultRule {
  FaultKind kind = FaultKind::None;
  std::uint64_t every = 0;  // when above 0: requests every, 2 × every, ...
  double probability = 0;   // otherwise: drawn per request from `seed`
  std::uint64_t seed = 1;
  std::uint8_t exception = 4;         // Exception: 4 or 6
  std::chrono::microseconds late{0};  // Late: the extra delay

  bool Selects(std::uint64_t n) const;
  bool operator==(const FaultRule&) const = default;
};

struct SlaveDeclaration {
  std::uint8_t id = 1;  // 1 to 247
  // One block for all four tables, as some devices have: input registers read the holding
  // registers and discrete inputs read the coils; values are declared as holding and coils only.
  bool shared = false;
  std::vector<ValueDeclaration> values;  // no two overlap in a table
  Delay delay;
  std::vector<FaultRule> faults;  // the first that selects a request applies
  std::uint32_t fileLine = 0;
};

struct LineDeclaration {
  std::vector<SlaveDeclaration> slaves;  // distinct ids
  // The least silence that resynchronises the frame finder (LineTiming::silence): USB adapters
  // hold bytes back for milliseconds.
  std::chrono::microseconds silenceFloor{0};
};

}  // namespace brannoc::modbus
