// One slave's tables and how it serves a request: the register arithmetic of FC 1, 2, 3, 4, 5, 6,
// 15, 16 and 23 and their exceptions. No timing, no framing: the line (line.h) does those.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transmit/modbus/declaration.h"
#include "transmit/template/message_template.h"

namespace brannoc::modbus {

// A run of addresses; count 0 when there is none.
struct AddressRange {
  std::uint16_t first = 0;
  std::uint16_t count = 0;
  bool operator==(const AddressRange&) const = default;
};

// What serving one request did.
struct Served {
  // The reply's PDU (function code and data, no id and no CRC): the answer, or the exception.
  std::string reply;
  std::optional<std::uint8_t> exception;
  AddressRange read;                         // the registers or bits read
  AddressRange written;                      // the registers or bits written
  std::vector<std::uint16_t> readValues;     // one per address read (bits as 0 or 1)
  std::vector<std::uint16_t> writtenValues;  // one per address written
};

class Slave {
 public:
  // The tables with every declared value at its initial value. `declaration` is taken as checked
  // (LoadDeclaration refuses overlaps and values past address 65535).
  explicit Slave(SlaveDeclaration declaration);

  std::uint8_t Id() const { return declaration_.id; }
  const SlaveDeclaration& Declaration() const { return declaration_; }

  // Serves the PDU of a request (function code and data: the frame without id and CRC). Moving
  // values that a read covers are filled for `when` first. Checks go as the protocol orders them:
  // a function not served gives exception 01, a quantity or byte count out of bounds (or a coil
  // value other than 0000/FF00) 03, an address not declared (or not writable, for a write) 02, a
  // write that leaves a value outside its min..max 03; a refused request changes nothing.
  Served Serve(std::string_view pdu, const tpl::FillContext& when);

  // Takes over, from `before` (the slave of the same id as it was declared before a reload), the
  // content of every value the master may write (coils and holding registers, bits and words
  // alike) that both declare the same (SameValue): what the master wrote survives the reload. Every
  // other value keeps its initial content: fixed and moving values, which the master cannot
  // write, carry nothing, and moving values are filled afresh at their next read. Nothing is taken
  // when `before` has another id.
  void KeepWrittenValues(const Slave& before);

  // The current content of `count` cells of `table` from `first`; nullopt when one is not
  // declared. For reports and tests: moving values are as last filled.
  std::optional<std::vector<std::uint16_t>> Peek(Table table, std::uint16_t first,
                                                 std::uint16_t count) const;

 private:
  struct Cell {
    std::uint16_t value = 0;
    bool writable = false;
    int binding = -1;  // the typed value it is part of, in bindings_
  };
  // A typed value the cells of which are filled by a source or checked against bounds.
  struct Binding {
    std::size_t value;      // its declaration, in declaration_.values
    std::uint16_t address;  // its first cell
    std::uint64_t filledTick = 0;
  };
  using Cells = std::map<std::uint16_t, Cell>;

  Cells& TableOf(Table table);
  const Cells& TableOf(Table table) const;
  std::optional<std::uint8_t> Read(Table table, std::uint16_t first, std::uint16_t count,
                                   const tpl::FillContext& when, Served& served);
  std::optional<std::uint8_t> Write(Table table, std::uint16_t first,
                                    const std::vector<std::uint16_t>& values, Served& served);
  void Fill(Binding& binding, const tpl::FillContext& when);

  SlaveDeclaration declaration_;
  std::array<Cells, 4> tables_;
  std::vector<Binding> bindings_;
};

}  // namespace brannoc::modbus
