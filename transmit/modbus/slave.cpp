/*
 * Holds a slave's tables in memory and answers request PDUs from them. Serve looks up the function
 * code, checks the PDU's length and calls the handler named in the function's row; the handlers
 * check quantities and go through Read and Write, which do the address checks. Each table is a
 * Store of cells plus runs, one per declared value and sorted by first address, and Covering
 * decides from those runs which addresses exist. A value with a source is filled at most once per
 * tick, when a read touches it, while the const queries work out the same cells without storing
 * them.
 */
#include "transmit/modbus/slave.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "transmit/modbus/protocol.h"

namespace brannoc::modbus {

namespace {

constexpr auto kIllegalFunction = static_cast<std::uint8_t>(Exception::IllegalFunction);
constexpr auto kIllegalAddress = static_cast<std::uint8_t>(Exception::IllegalDataAddress);
constexpr auto kIllegalValue = static_cast<std::uint8_t>(Exception::IllegalDataValue);
// A single-coil write sends "on" as this word and "off" as 0; in the store a set coil is 1.
constexpr std::uint16_t kCoilOn = 0xFF00;

// The sum is taken in 32 bits so that it cannot wrap: first 0xFFFF with count 1 gives 0x10000 and
// still fits, with count 2 it does not.
bool PastEnd(std::uint16_t first, std::uint32_t count) {
  return std::uint32_t{first} + count > 0x10000;
}

// Bit k of `bits` packed into bytes, the first bit in the low bit of the first byte.
std::string PackBits(const std::vector<std::uint16_t>& bits) {
  // Rounded up to whole bytes: 10 bits take 2 bytes, and the 6 unused high bits of the second stay
  // 0.
  std::string packed((bits.size() + 7) / 8, '\0');
  for (std::size_t k = 0; k < bits.size(); ++k)
    if (bits[k]) packed[k / 8] = static_cast<char>(packed[k / 8] | 1 << (k % 8));
  return packed;
}

// The reverse of PackBits. `packed` must hold at least (count + 7) / 8 bytes, which the caller has
// to check first.
std::vector<std::uint16_t> UnpackBits(std::string_view packed, std::uint16_t count) {
  std::vector<std::uint16_t> bits(count);
  for (std::size_t k = 0; k < count; ++k)
    bits[k] = static_cast<std::uint8_t>(packed[k / 8]) >> (k % 8) & 1;
  return bits;
}

// `bytes` must hold at least 2 * count bytes; nothing is checked here.
std::vector<std::uint16_t> UnpackWords(std::string_view bytes, std::uint16_t count) {
  std::vector<std::uint16_t> words(count);
  for (std::size_t k = 0; k < count; ++k) words[k] = Word(bytes, 2 * k);
  return words;
}

}  // namespace

// Lays `pattern` over the cells first..end-1, starting with its first cell at `first`, so `first`
// has to be the start of a value. The pattern {A, B} over 10..13 puts A at 10 and 12, and B at 11
// and 13. The pattern must not be empty.
void Slave::Store::Repeat(std::uint32_t first, std::uint32_t end,
                          const std::vector<std::uint16_t>& pattern) {
  if (pattern.size() == 1 && bits)
    std::fill(flags.begin() + first, flags.begin() + end, pattern[0] != 0);
  else if (pattern.size() == 1)
    std::fill(words.begin() + first, words.begin() + end, pattern[0]);
  else
    for (std::uint32_t address = first; address < end; ++address)
      Set(address, pattern[(address - first) % pattern.size()]);
}

// Both stores must be of the same kind and reach `end`, since only this store's `bits` chooses the
// vector to copy.
void Slave::Store::CopyFrom(const Store& from, std::uint32_t first, std::uint32_t end) {
  if (bits)
    std::copy(from.flags.begin() + first, from.flags.begin() + end, flags.begin() + first);
  else
    std::copy(from.words.begin() + first, from.words.begin() + end, words.begin() + first);
}

Slave::Slave(SlaveDeclaration declaration) : declaration_(std::move(declaration)) {
  // The kind of each store has to be set before any value is laid out, because the loop below
  // picks flags or words by it.
  for (const TableInfo& info : kTables) StoreOf(info.table).bits = info.bits;
  for (std::size_t index = 0; index < declaration_.values.size(); ++index) {
    const ValueDeclaration& value = declaration_.values[index];
    Store& store = StoreOf(value.table);
    // One past the value's last cell: address 100 with 2 cells gives 102. The store grows only to
    // the highest such end, so an address must be known to be covered before its cell is read.
    const std::uint32_t end = value.address + value.Cells();
    if (store.bits && store.flags.size() < end) store.flags.resize(end);
    if (!store.bits && store.words.size() < end) store.words.resize(end);
    std::vector<std::uint16_t> initial(InfoOf(value.type).registers);
    EncodeValue(value.type, value.order, value.initial, initial);
    store.Repeat(value.address, end, initial);
    // The run keeps the value's index in the declaration, so the sort below can reorder runs
    // without losing which value they belong to.
    store.runs.push_back({value.address, end, index});
  }
  // Covering, RunOf and KeepWrittenValues search the runs by halves, so they need them in order of
  // first address.
  for (Store& store : tables_)
    std::sort(store.runs.begin(), store.runs.end(),
              [](const Run& a, const Run& b) { return a.first < b.first; });
}

// Carries over the cells of writable values from another slave of the same id, so that they
// survive a new declaration. A value is kept only if the old slave has one at the same table and
// address that SameValue accepts; otherwise it stays at its initial number. Values with a source
// are left out, as the source supplies their cells.
void Slave::KeepWrittenValues(const Slave& before) {
  if (before.Id() != Id()) return;
  for (const ValueDeclaration& value : declaration_.values) {
    if (!value.writable || value.source) continue;
    const Store& from = before.StoreOf(value.table);
    const auto old =
        std::lower_bound(from.runs.begin(), from.runs.end(), std::uint32_t{value.address},
                         [](const Run& run, std::uint32_t address) { return run.first < address; });
    // The search gives the first run at or after the address, which may be a later one, so the
    // address itself is compared too.
    if (old == from.runs.end() || old->first != value.address ||
        !SameValue(before.declaration_.values[old->value], value))
      continue;
    // The range is the old run's, so this relies on SameValue accepting only values of equal
    // extent.
    StoreOf(value.table).CopyFrom(from, old->first, old->end);
  }
}

Slave::Store& Slave::StoreOf(Table table) {
  // Casting const away is sound here because this overload runs only on a Slave that is not const.
  return const_cast<Store&>(std::as_const(*this).StoreOf(table));
}

// In a shared declaration the two read-only tables are other names for the writable ones, so
// discrete input 5 is coil 5. Every access must come through here for that to hold.
const Slave::Store& Slave::StoreOf(Table table) const {
  if (declaration_.shared && table == Table::DiscreteInputs) table = Table::Coils;
  if (declaration_.shared && table == Table::InputRegisters) table = Table::HoldingRegisters;
  return tables_[static_cast<std::size_t>(table)];
}

// Finds the runs that together hold every address asked for, or nullopt if one is undeclared. With
// runs 0..9, 10..13 and 20..21, first 8 and count 4 give runs 0 and 1, returned as {0, 2}; first
// 12 and count 4 fail at the gap after 13. A count of 0 still needs `first` itself to be covered.
std::optional<Slave::RunSpan> Slave::Covering(const Store& store, std::uint16_t first,
                                              std::uint32_t count) {
  if (PastEnd(first, count)) return std::nullopt;
  const std::uint32_t end = first + count;
  // The last run that begins at or before `first`, then the ones that follow it without a gap.
  const auto after =
      std::upper_bound(store.runs.begin(), store.runs.end(), std::uint32_t{first},
                       [](std::uint32_t address, const Run& run) { return address < run.first; });
  if (after == store.runs.begin()) return std::nullopt;
  auto last = std::prev(after);
  if (last->end <= first) return std::nullopt;
  const auto begin = last;
  while (last->end < end) {
    const auto next = std::next(last);
    if (next == store.runs.end() || next->first != last->end) return std::nullopt;
    last = next;
  }
  // The span is half-open, hence the 1 added to the last run's index.
  return RunSpan{static_cast<std::size_t>(begin - store.runs.begin()),
                 static_cast<std::size_t>(last - store.runs.begin()) + 1};
}

// Call only for a run whose value has a source.
void Slave::Fill(Store& store, Run& run, const tpl::FillContext& when) {
  const ValueDeclaration& value = declaration_.values[run.value];
  const auto number = ReadNumber(value.source->field.Fill(when).bytes);
  // Set before the number is looked at, so a source that gave no number is not asked again in this
  // tick; the cells then keep what they held.
  run.filledTick = when.tick;
  if (!number) return;
  // A source prints the same for every value of its run at one tick.
  std::vector<std::uint16_t> words(InfoOf(value.type).registers);
  EncodeValue(value.type, value.order, *number, words);
  store.Repeat(run.first, run.end, words);
}

std::optional<std::uint8_t> Slave::Read(Table table, std::uint16_t first, std::uint16_t count,
                                        const tpl::FillContext& when, Served& served) {
  Store& store = StoreOf(table);
  const auto span = Covering(store, first, count);
  if (!span) return kIllegalAddress;
  // Each run touched is filled whole, even when the request covers only part of it. The tick check
  // makes all reads within one tick see the same numbers.
  for (std::size_t k = span->begin; k < span->end; ++k) {
    Run& run = store.runs[k];
    if (declaration_.values[run.value].source && run.filledTick != when.tick)
      Fill(store, run, when);
  }
  served.read = {first, count};
  served.readValues.reserve(count);
  // The address is 32 bits wide because the end may be 0x10000, which a 16-bit counter would never
  // reach.
  for (std::uint32_t address = first; address < std::uint32_t{first} + count; ++address)
    served.readValues.push_back(store.Get(address));
  return std::nullopt;
}

// Judges the cells as they stand in the store, so Write calls it after setting them. `last` is
// inclusive.
bool Slave::WithinBounds(const Store& store, RunSpan span, std::uint32_t first,
                         std::uint32_t last) const {
  for (std::size_t k = span.begin; k < span.end; ++k) {
    const Run& run = store.runs[k];
    const ValueDeclaration& value = declaration_.values[run.value];
    if (!value.min && !value.max) continue;
    const unsigned registers = InfoOf(value.type).registers;
    // Every typed value of the run that has a cell in first..last, each read whole.
    const std::uint32_t from = std::max(first, run.first);
    const std::uint32_t to = std::min(last, run.end - 1);
    std::vector<std::uint16_t> words(registers);
    // Steps back to the start of the value that holds `from`. For a run at 100 with 2 registers
    // per value, from 103 gives 103 - 3 % 2 = 102, so the value is decoded from 102 and 103 even
    // if only 103 was written.
    for (std::uint32_t at = from - (from - run.first) % registers; at <= to; at += registers) {
      for (unsigned r = 0; r < registers; ++r) words[r] = store.Get(at + r);
      const double now = DecodeValue(value.type, value.order, words);
      // NaN fails both comparisons, so a bounded float cannot be written as NaN.
      if ((value.min && !(now >= *value.min)) || (value.max && !(now <= *value.max))) return false;
    }
  }
  return true;
}

// Sets the cells first, checks the bounds afterwards and puts the old cells back if they fail. A
// request may write only one register of a wider value, and the resulting number is known only
// once new and old cells stand together. `values` must not be empty, as the last address is first
// + count - 1.
std::optional<std::uint8_t> Slave::Write(Table table, std::uint16_t first,
                                         const std::vector<std::uint16_t>& values, Served& served) {
  Store& store = StoreOf(table);
  const auto count = static_cast<std::uint32_t>(values.size());
  const auto span = Covering(store, first, count);
  if (!span) return kIllegalAddress;
  // One run that is not writable refuses the whole request, before any cell has changed.
  for (std::size_t k = span->begin; k < span->end; ++k)
    if (!declaration_.values[store.runs[k].value].writable) return kIllegalAddress;
  std::vector<std::uint16_t> before(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    before[k] = store.Get(first + k);
    store.Set(first + k, values[k]);
  }
  if (!WithinBounds(store, *span, first, first + count - 1)) {
    for (std::uint32_t k = 0; k < count; ++k) store.Set(first + k, before[k]);
    return kIllegalValue;
  }
  served.written = {first, static_cast<std::uint16_t>(count)};
  served.writtenValues = values;
  return std::nullopt;
}

// Serve has already matched the PDU to the request's shape, so `data` is exactly 4 bytes: address
// and quantity.
std::optional<std::uint8_t> Slave::ServeRead(const FunctionInfo& function, std::string_view data,
                                             const tpl::FillContext& when, Served& served) {
  const bool bits = InfoOf(function.table).bits;
  const std::uint16_t first = Word(data, 0);
  const std::uint16_t count = Word(data, 2);
  if (count < 1 || count > (bits ? kMaxReadBits : kMaxReadRegisters)) return kIllegalValue;
  if (const auto refused = Read(function.table, first, count, when, served)) return refused;
  std::string body;
  if (bits)
    body = PackBits(served.readValues);
  else
    for (const std::uint16_t value : served.readValues) AppendWord(body, value);
  // The byte count fits its single byte because of the quantity limits: 2000 bits and 125
  // registers both come to 250 bytes.
  served.reply += static_cast<char>(body.size());
  served.reply += body;
  return std::nullopt;
}

std::optional<std::uint8_t> Slave::ServeWriteSingle(const FunctionInfo& function,
                                                    std::string_view data, const tpl::FillContext&,
                                                    Served& served) {
  std::uint16_t value = Word(data, 2);
  if (InfoOf(function.table).bits) {
    // A coil accepts just the two wire words, and anything else is an illegal value. The word then
    // becomes the cell's 1 or 0, while the echo below still carries the word as sent.
    if (value != 0 && value != kCoilOn) return kIllegalValue;
    value = value == kCoilOn;
  }
  if (const auto refused = Write(function.table, Word(data, 0), {value}, served)) return refused;
  served.reply += data;  // the request's echo
  return std::nullopt;
}

std::optional<std::uint8_t> Slave::ServeWriteMultiple(const FunctionInfo& function,
                                                      std::string_view data,
                                                      const tpl::FillContext&, Served& served) {
  const bool bits = InfoOf(function.table).bits;
  const std::uint16_t first = Word(data, 0);
  const std::uint16_t count = Word(data, 2);
  const auto bytes = static_cast<std::uint8_t>(data[4]);
  // The byte count must agree with the quantity: 10 coils need 2 bytes, 10 registers need 20. The
  // shape check has already tied that byte count to the length of `data`, so after this test the
  // unpacking below cannot run past its end.
  if (count < 1 || count > (bits ? kMaxWriteBits : kMaxWriteRegisters) ||
      bytes != (bits ? (count + 7) / 8 : 2 * count))
    return kIllegalValue;
  const std::string_view values = data.substr(5);
  if (const auto refused =
          Write(function.table, first,
                bits ? UnpackBits(values, count) : UnpackWords(values, count), served))
    return refused;
  served.reply += data.substr(0, 4);  // address and quantity
  return std::nullopt;
}

// `data` holds four words, the byte count at offset 8 and the values to write from offset 9.
std::optional<std::uint8_t> Slave::ServeReadWrite(const FunctionInfo& function,
                                                  std::string_view data,
                                                  const tpl::FillContext& when, Served& served) {
  const std::uint16_t readFirst = Word(data, 0);
  const std::uint16_t readCount = Word(data, 2);
  const std::uint16_t writeFirst = Word(data, 4);
  const std::uint16_t writeCount = Word(data, 6);
  const auto bytes = static_cast<std::uint8_t>(data[8]);
  if (readCount < 1 || readCount > kMaxReadRegisters || writeCount < 1 ||
      writeCount > kMaxReadWriteWriteRegisters || bytes != 2 * writeCount)
    return kIllegalValue;
  // The write goes first, then the read; both addresses are checked before either.
  if (!Covering(StoreOf(function.table), readFirst, readCount)) return kIllegalAddress;
  if (const auto refused =
          Write(function.table, writeFirst, UnpackWords(data.substr(9), writeCount), served))
    return refused;
  // This cannot be refused after the write has changed cells: the same range was covered above,
  // and writing does not alter the runs. Where the two ranges overlap, the read takes place on the
  // cells as written.
  if (const auto refused = Read(function.table, readFirst, readCount, when, served)) return refused;
  served.reply += static_cast<char>(2 * readCount);
  for (const std::uint16_t value : served.readValues) AppendWord(served.reply, value);
  return std::nullopt;
}

// `pdu` needs at least its function code. The reply likewise goes without slave id and CRC.
Served Slave::Serve(std::string_view pdu, const tpl::FillContext& when) {
  Served served;
  const auto code = static_cast<std::uint8_t>(pdu[0]);
  served.reply += static_cast<char>(code);
  const FunctionInfo* function = FindFunction(code);
  std::optional<std::uint8_t> refused;
  // A code with a known frame but no handler, such as 7, is answered just like an unknown one.
  if (!function || !function->serve)
    refused = kIllegalFunction;
  else if (!function->request.Fits(pdu))
    // The frame finder hands over whole frames only; a PDU of any other length is refused as such.
    refused = kIllegalValue;
  else
    refused = (this->*function->serve)(*function, pdu.substr(1), when, served);

  // Starting over from an empty Served drops whatever a handler had added. A read of holding
  // registers at an undeclared address gives the two bytes 0x83 0x02.
  if (refused) {
    served = Served{};
    served.exception = refused;
    served.reply = {static_cast<char>(code | kExceptionBit), static_cast<char>(*refused)};
  }
  return served;
}

// Gives the cells as stored, without asking any source, so a value with a source shows its last
// fill. CellAt is the query that takes the tick into account.
std::optional<std::vector<std::uint16_t>> Slave::Peek(Table table, std::uint16_t first,
                                                      std::uint16_t count) const {
  const Store& store = StoreOf(table);
  if (!Covering(store, first, count)) return std::nullopt;
  std::vector<std::uint16_t> values;
  values.reserve(count);
  for (std::uint32_t address = first; address < std::uint32_t{first} + count; ++address)
    values.push_back(store.Get(address));
  return values;
}

// The result is used without a check for the end because the constructor made a run for each
// declared value. It is the right run only while no two values in a store start at the same
// address.
const Slave::Run& Slave::RunOf(std::size_t index) const {
  const ValueDeclaration& value = declaration_.values[index];
  const Store& store = StoreOf(value.table);
  return *std::lower_bound(
      store.runs.begin(), store.runs.end(), std::uint32_t{value.address},
      [](const Run& run, std::uint32_t address) { return run.first < address; });
}

// The const counterpart of Fill: works out the cells of one value and leaves the store and its
// tick alone. nullopt means the stored cells are the ones to use, because there is no source, this
// tick is already filled or the source gave no number.
std::optional<std::vector<std::uint16_t>> Slave::FreshCells(const Run& run,
                                                            const tpl::FillContext& when) const {
  const ValueDeclaration& value = declaration_.values[run.value];
  if (!value.source || run.filledTick == when.tick) return std::nullopt;
  const auto number = ReadNumber(value.source->field.Fill(when).bytes);
  if (!number) return std::nullopt;
  std::vector<std::uint16_t> words(InfoOf(value.type).registers);
  EncodeValue(value.type, value.order, *number, words);
  return words;
}

std::vector<Number> Slave::ValuesOf(std::size_t index, const tpl::FillContext& when) const {
  const ValueDeclaration& value = declaration_.values[index];
  const Run& run = RunOf(index);
  const auto fresh = FreshCells(run, when);
  const unsigned registers = InfoOf(value.type).registers;
  const Store& store = StoreOf(value.table);
  std::vector<Number> values;
  values.reserve(value.count);
  std::vector<std::uint16_t> words(registers);
  // Walks the run one value at a time: a run over 100..105 with 2 registers each is decoded at
  // 100, 102 and 104. Fresh cells are the same for each of them, as Fill would store them.
  for (std::uint32_t at = run.first; at < run.end; at += registers) {
    for (unsigned r = 0; r < registers; ++r) words[r] = fresh ? (*fresh)[r] : store.Get(at + r);
    values.push_back(DecodeNumber(value.type, value.order, words));
  }
  return values;
}

std::optional<std::uint16_t> Slave::CellAt(Table table, std::uint16_t address,
                                           const tpl::FillContext& when) const {
  const Store& store = StoreOf(table);
  const auto span = Covering(store, address, 1);
  if (!span) return std::nullopt;
  const Run& run = store.runs[span->begin];
  // Fresh cells cover one value, so the offset wraps as in Repeat: in a run at 100 with 2
  // registers per value, address 103 takes cell 3 % 2 = 1.
  if (const auto fresh = FreshCells(run, when))
    return (*fresh)[(address - run.first) % fresh->size()];
  return store.Get(address);
}

// The pointer leads into this slave's own declaration, so it must not outlive the slave.
const ValueDeclaration* Slave::DeclarationAt(Table table, std::uint16_t address) const {
  const Store& store = StoreOf(table);
  const auto span = Covering(store, address, 1);
  return span ? &declaration_.values[store.runs[span->begin].value] : nullptr;
}

// Gives every value of the run the same number, whether or not it is writable or within its
// bounds. The filled tick stays as it is, so for a value with a source the next read at another
// tick can replace the number.
void Slave::SetValue(std::size_t index, const Number& number) {
  const ValueDeclaration& value = declaration_.values[index];
  std::vector<std::uint16_t> cells(InfoOf(value.type).registers);
  EncodeValue(value.type, value.order, number, cells);
  const Run& run = RunOf(index);
  StoreOf(value.table).Repeat(run.first, run.end, cells);
}

// Checks neither coverage, writability nor bounds, so the caller must pass an address that a
// declared value holds.
void Slave::SetCell(Table table, std::uint16_t address, std::uint16_t value) {
  StoreOf(table).Set(address, value);
}

}  // namespace brannoc::modbus
