// One slave's tables and how it serves a request: the register arithmetic of the functions the
// function table (FindFunction) gives a handler here, and their exceptions. No timing, no framing:
// the line (line.h) does those.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transmit/modbus/declaration.h"
#include "transmit/modbus/protocol.h"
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
  // (LoadDeclaration refuses overlaps, values past address 65535 and bits outside bit tables).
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

  // Control from outside (through ModbusLine), reading as a master's read at `when` would find
  // the values, but changing nothing: a moving value whose cells hold another tick's is filled
  // for `when` on the side.
  //
  // The `count` typed values of Declaration().values[index], decoded as declared.
  std::vector<Number> ValuesOf(std::size_t index, const tpl::FillContext& when) const;
  // Cell `address` of `table`; nullopt when it is not declared.
  std::optional<std::uint16_t> CellAt(Table table, std::uint16_t address,
                                      const tpl::FillContext& when) const;
  // The declaration of cell `address` of `table`; nullptr when it is not declared.
  const ValueDeclaration* DeclarationAt(Table table, std::uint16_t address) const;
  // Lays `value`, encoded as declared, over every value of Declaration().values[index], as the
  // declaration's own value is laid; the caller has checked that the value does not move and that
  // its type holds `value` (Unfit).
  void SetValue(std::size_t index, const Number& value);
  // Sets declared cell `address` of `table` (a bit table keeps 1 for any value but 0); the caller
  // has checked that it is declared and does not move.
  void SetCell(Table table, std::uint16_t address, std::uint16_t value);

 private:
  // The function table names the handlers below.
  friend const FunctionInfo* FindFunction(std::uint8_t code);

  // The handlers (Handler) of the functions served: reads of any table; writes of one coil or
  // register; writes of several; and the holding registers' write-then-read.
  std::optional<std::uint8_t> ServeRead(const FunctionInfo& function, std::string_view data,
                                        const tpl::FillContext& when, Served& served);
  std::optional<std::uint8_t> ServeWriteSingle(const FunctionInfo& function, std::string_view data,
                                               const tpl::FillContext& when, Served& served);
  std::optional<std::uint8_t> ServeWriteMultiple(const FunctionInfo& function,
                                                 std::string_view data,
                                                 const tpl::FillContext& when, Served& served);
  std::optional<std::uint8_t> ServeReadWrite(const FunctionInfo& function, std::string_view data,
                                             const tpl::FillContext& when, Served& served);

  // A declared value's cells in its table: which declaration says what they are.
  struct Run {
    std::uint32_t first = 0;       // its first cell
    std::uint32_t end = 0;         // one past its last cell
    std::size_t value = 0;         // its declaration, in declaration_.values
    std::uint64_t filledTick = 0;  // a moving value: the tick its cells were last filled for
  };
  // One table's content: a cell for each address up to the last one declared, one bit each in a
  // bit table and one word each otherwise, and the runs that declare them in address order. An
  // address no run covers is not declared, whatever its cell holds. Memory is the cells' own size,
  // with nothing per address beside them.
  struct Store {
    bool bits = false;
    std::vector<std::uint16_t> words;  // register tables
    std::vector<bool> flags;           // bit tables
    std::vector<Run> runs;

    std::uint16_t Get(std::uint32_t address) const {
      return bits ? std::uint16_t{flags[address]} : words[address];
    }
    // A bit table keeps 1 for any value but 0.
    void Set(std::uint32_t address, std::uint16_t value) {
      if (bits)
        flags[address] = value != 0;
      else
        words[address] = value;
    }
    // Lays `pattern` (a typed value's cells) over first..end - 1 again and again.
    void Repeat(std::uint32_t first, std::uint32_t end, const std::vector<std::uint16_t>& pattern);
    // Cells first..end - 1 as `from` holds them (a store of the same kind).
    void CopyFrom(const Store& from, std::uint32_t first, std::uint32_t end);
  };
  // Runs `begin` to `end` of a store's runs.
  struct RunSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  Store& StoreOf(Table table);
  const Store& StoreOf(Table table) const;
  // The runs that declare every address of first..first + count - 1 (count above 0), in order;
  // nullopt when one of them is not declared or the run passes 65535.
  static std::optional<RunSpan> Covering(const Store& store, std::uint16_t first,
                                         std::uint32_t count);
  std::optional<std::uint8_t> Read(Table table, std::uint16_t first, std::uint16_t count,
                                   const tpl::FillContext& when, Served& served);
  std::optional<std::uint8_t> Write(Table table, std::uint16_t first,
                                    const std::vector<std::uint16_t>& values, Served& served);
  // Whether the values `span` holds in `store` around first..last lie within their min..max.
  bool WithinBounds(const Store& store, RunSpan span, std::uint32_t first,
                    std::uint32_t last) const;
  // Fills every cell of `run`, a moving value, for `when`.
  void Fill(Store& store, Run& run, const tpl::FillContext& when);
  // The cells of one typed value that `run` would be filled with for `when`: nullopt when it is
  // not a moving value, it was last filled for that tick, or its source printed no number (its
  // cells stay as they are, as Fill leaves them).
  std::optional<std::vector<std::uint16_t>> FreshCells(const Run& run,
                                                       const tpl::FillContext& when) const;
  // The run of declaration `index`.
  const Run& RunOf(std::size_t index) const;

  SlaveDeclaration declaration_;
  std::array<Store, 4> tables_;
};

}  // namespace brannoc::modbus
