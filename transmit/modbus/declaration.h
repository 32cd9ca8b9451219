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
#include "transmit/template/reply_fault.h"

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

// A slave's reply delay and faults, as text rules have them too (tpl/reply_fault.h). The delay is
// never shorter than the line's frame gap (LineTiming::frameGap), so that an RS-485 master has
// released its driver. A wrong-id fault's reply carries the next slave id (247 becomes 1); an
// exception fault's replaces the reply, and writes nothing.
using tpl::FaultName;
using FaultKind = tpl::ReplyFault::Kind;
inline constexpr std::size_t kFaultKindCount = tpl::kReplyFaultKinds;

struct SlaveDeclaration {
  std::uint8_t id = 1;  // 1 to 247
  // One block for all four tables, as some devices have: input registers read the holding
  // registers and discrete inputs read the coils; values are declared as holding and coils only.
  bool shared = false;
  std::vector<ValueDeclaration> values;  // no two overlap in a table
  tpl::ReplyDelay delay;
  std::vector<tpl::ReplyFault> faults;  // the first that selects a request (counted per slave)
  std::uint32_t fileLine = 0;
};

struct LineDeclaration {
  std::vector<SlaveDeclaration> slaves;  // distinct ids
  // The least silence that resynchronises the frame finder (LineTiming::silence): USB adapters
  // hold bytes back for milliseconds.
  std::chrono::microseconds silenceFloor{0};
};

}  // namespace brannoc::modbus
