// A Modbus RTU line: the slaves Brannoc plays on one serial line, fed the bytes the line reads and
// handing back, per frame, what to send and when. No port I/O: the caller reads and writes.
//
// Use:
//   ModbusLine line(declaration, TimingFor(baud, bits, declaration.silenceFloor), start, wall);
//   loop: wait for bytes until line.WakeAt() (when it has one), then
//         for (const Exchange& e : line.Feed(bytes, Clock::now()))   // or line.Wake(now)
//           if (!e.reply.empty()) write e.reply at e.SendAt();
//         report each Exchange; line.Counts() for metrics.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "transmit/modbus/declaration.h"
#include "transmit/modbus/frame_finder.h"
#include "transmit/modbus/protocol.h"
#include "transmit/modbus/slave.h"
#include "transmit/template/line_control.h"

namespace brannoc::modbus {

// What became of one piece of the line's traffic.
enum class Outcome : std::uint8_t {
  Answered,    // a request to one of our slaves, served (the reply may be faulted)
  Exception,   // a request to one of our slaves, answered with an exception
  Broadcast,   // id 0: writes applied to every slave, nothing sent
  OtherSlave,  // a request to a slave that is not ours: no reply
  OtherReply,  // another slave's reply: skipped
  BadCrc,      // a frame whose CRC is wrong: no reply
  Short,       // a frame that stopped early: no reply
  Garbage,     // bytes that are no frame
};
inline constexpr std::size_t kOutcomeCount = 8;

// "answered", "exception", "broadcast", "other-slave", "other-reply", "bad-crc", "short",
// "garbage": for text, JSON and metric labels.
std::string_view OutcomeName(Outcome outcome);

// One piece of traffic and what the line does about it: the value a report prints.
struct Exchange {
  Outcome outcome = Outcome::Garbage;
  std::uint8_t slave = 0;                // the frame's id; 0 for a broadcast or for garbage
  std::optional<std::uint8_t> function;  // the frame's code, when it is a frame
  AddressRange read;
  AddressRange written;
  std::vector<std::uint16_t> readValues;     // registers, or bits as 0 and 1
  std::vector<std::uint16_t> writtenValues;  // likewise
  std::optional<std::uint8_t> exception;     // the exception code answered
  FaultKind fault = FaultKind::None;         // the fault applied to the reply
  std::string request;                       // the bytes as read
  std::string reply;                         // the bytes to write; empty when nothing is sent
  Instant requestEnd;                        // when the request's last byte was read
  std::chrono::nanoseconds delay{0};         // how long after requestEnd the reply is due

  Instant SendAt() const { return requestEnd + delay; }
};

// One line of text for an exchange: "slave 7 read-holding-registers 0+10 -> [230, ...] after
// 20.000 ms", "slave 9 other-slave", "bad-crc (8 bytes)", ...
std::string Describe(const Exchange& exchange);

// Counts since the line began.
struct Counters {
  std::array<std::uint64_t, kOutcomeCount> outcomes{};
  std::array<std::uint64_t, kFaultKindCount> faults{};  // by FaultKind
  // Requests and replies by function code, then by outcome.
  std::map<std::uint8_t, std::array<std::uint64_t, kOutcomeCount>> byFunction;

  std::uint64_t Of(Outcome outcome) const { return outcomes[static_cast<std::size_t>(outcome)]; }
  std::uint64_t Of(FaultKind fault) const { return faults[static_cast<std::size_t>(fault)]; }
};

// A declared value and what it holds: one [[slave.TABLE]] declaration, its `count` values
// decoded as declared.
struct DeclaredValue {
  std::string name;  // empty when the declaration gives none
  std::uint8_t slave = 0;
  Table table = Table::HoldingRegisters;
  std::uint16_t address = 0;
  ValueType type = ValueType::U16;
  std::vector<Number> values;
};

// A value to set by name.
struct NamedNumber {
  std::string name;
  Number value;
};

class ModbusLine {
 public:
  // `declaration` as LoadDeclaration checked it; `timing` from TimingFor at the line's baud and
  // frame with the declaration's silence floor. `start` is when the line began on the steady
  // clock and `wallStart` the same moment on the wall clock: moving values take tick 1 in the
  // first second after `start`, tick 2 in the next, and time sources print wallStart plus the
  // time since start.
  ModbusLine(LineDeclaration declaration, LineTiming timing, Instant start,
             std::chrono::system_clock::time_point wallStart);

  // Feeds bytes read at `at` (never earlier than the last call's). Returns an exchange for each
  // piece of traffic they complete, in line order; writes are applied at once, replies are the
  // caller's to send at Exchange::SendAt.
  std::vector<Exchange> Feed(std::string_view bytes, Instant at);

  // When to call Wake if no bytes arrive first (the silence that settles pending bytes); nullopt
  // when nothing is pending, so the caller may wait for bytes alone.
  std::optional<Instant> WakeAt() const { return finder_.WakeAt(); }

  // Applies the silence rule at `now`: the exchanges for what the silence settled (a request of a
  // function with no known length, a short frame, garbage).
  std::vector<Exchange> Wake(Instant now);

  // The line was cut (its port failed): the exchanges for what was pending, settled at once
  // (FrameFinder::Cut).
  std::vector<Exchange> Cut();

  // Goes on under `declaration` (as LoadDeclaration checked it), as when the operator edited the
  // line's file while it runs. State is kept unless the rules that own it changed:
  // - The slaves become those declared. In a slave whose id remains, every value the master may
  //   write and that is declared the same as before (SameValue: a new name or file line is no
  //   change) keeps its content (Slave::KeepWrittenValues); every other value starts at its
  //   initial content, and moving values go on from the same start (their tick does not restart).
  // - A slave's request count, which its delay and fault draws follow, goes on when its id remains
  //   and its delay and faults are the same; otherwise it starts again, as on a new line.
  // - The counters go on: they are the run's totals.
  // - The frame finder goes on with the bytes in flight (FrameFinder::Reload): it owns the new ids,
  //   and its silence follows the new silence floor from the next bytes or Wake on. Ask WakeAt
  //   again after a reload.
  // The baud and frame (the timing's character and frame gap) stay: a line at another baud is a
  // new line. Pointers FindSlave gave before are no longer valid.
  void Reload(LineDeclaration declaration);

  // Control from outside (a test driving the line), on the line's thread or under its lock. What
  // is set or imposed holds from the next request on. A `slave` left out means the only one, or
  // for a name, any slave that declares it; refusals are words for people (tpl::Refused).
  //
  // The declared values, slave by slave, each slave's in the order its file declares them, as a
  // master reading at `now` would find them (a moving value's source filled for `now`; nothing is
  // changed).
  std::vector<DeclaredValue> Values(Instant now) const;
  // The value declared as `name` (not empty): refused when no value of the slave (or of the line)
  // is named so, naming those that are, or when several are, saying how to reach each.
  std::variant<DeclaredValue, tpl::Refused> Value(std::string_view name,
                                                  std::optional<std::uint8_t> slave,
                                                  Instant now) const;
  // Cell `address` of `table`: a bit 0 or 1, or a register 0 to 65535. Refused when the cell is
  // not declared, the slave is not the line's, or it is left out on a line of several.
  std::variant<std::uint16_t, tpl::Refused> Cell(std::optional<std::uint8_t> slave, Table table,
                                                 std::uint16_t address, Instant now) const;
  // Sets the values named, each encoded as declared (every one of a `count` alike, as the
  // declaration's own value), all or none: refused for a name Value refuses, a moving value, or a
  // number its type cannot hold (Unfit: 70000 in a u16, 2.5 in any whole type). Not bounded by
  // min..max, which bound the master's writes.
  std::optional<tpl::Refused> SetValues(const std::vector<NamedNumber>& values,
                                        std::optional<std::uint8_t> slave);
  // Sets cell `address` of `table` to `value`, whether the master may write it or not: refused
  // where Cell refuses, for a cell of a moving value, and for a value other than 0 or 1 in a bit
  // table or outside 0 to 65535 in a register table.
  std::optional<tpl::Refused> SetCell(std::optional<std::uint8_t> slave, Table table,
                                      std::uint16_t address, const Number& value);
  // Spoils the replies to requests to our slaves (answered or with an exception) by `fault` while
  // it lasts, in the place of the slaves' faults (tpl/line_control.h). Every kind is a Modbus
  // reply's, so it refuses nothing; it replaces a fault imposed before, and a reload keeps it.
  std::optional<tpl::Refused> Impose(const tpl::ImposedFault& fault);
  void ClearImposed() { imposed_.reset(); }
  // The fault imposed, while it may last.
  const std::optional<tpl::ImposedFault>& Imposed() const { return imposed_; }
  // As the line began at `now`: every value at its initial content, each slave's request count
  // (which delays and faults follow) started again, moving values at tick 1 from `now` (their time
  // sources still print the wall clock's time), and no fault imposed. The counters are kept: they
  // are the run's totals. The frame finder goes on with the bytes in flight, as the port stays
  // open. Pointers FindSlave gave before are no longer valid.
  void Reset(Instant now);

  const Counters& Counts() const { return counters_; }

  // The slave with `id`, or nullptr.
  const Slave* FindSlave(std::uint8_t id) const;

 private:
  std::vector<Exchange> Handle(std::vector<Piece> pieces);
  Exchange Serve(Piece& piece);
  Slave* SlaveFor(std::uint8_t id);
  tpl::FillContext FillAt(Instant at) const;
  std::chrono::nanoseconds DelayFor(const Slave& slave, std::uint64_t request) const;
  void Count(const Exchange& exchange);

  LineTiming timing_;
  Instant start_;
  std::chrono::system_clock::time_point wallStart_;
  std::vector<Slave> slaves_;
  std::vector<std::uint64_t> requests_;  // per slave, for delays and faults
  FrameFinder finder_;
  Counters counters_;
  std::optional<tpl::ImposedFault> imposed_;

  // A declared value found by name: its slave (in slaves_) and its place in the slave's
  // declaration.
  struct Found {
    std::size_t slave = 0;
    std::size_t index = 0;
  };
  std::variant<Found, tpl::Refused> FindValue(std::string_view name,
                                              std::optional<std::uint8_t> slave) const;
  // The slave (in slaves_) that `id` names, or the only one when it is left out.
  std::variant<std::size_t, tpl::Refused> SlaveOf(std::optional<std::uint8_t> id) const;
  std::string SlaveIdsText() const;
};

}  // namespace brannoc::modbus
