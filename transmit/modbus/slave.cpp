#include "transmit/modbus/slave.h"

#include <algorithm>
#include <set>
#include <utility>

#include "transmit/modbus/protocol.h"

namespace brannoc::modbus {

namespace {

constexpr auto kIllegalFunction = static_cast<std::uint8_t>(Exception::IllegalFunction);
constexpr auto kIllegalAddress = static_cast<std::uint8_t>(Exception::IllegalDataAddress);
constexpr auto kIllegalValue = static_cast<std::uint8_t>(Exception::IllegalDataValue);
constexpr std::uint16_t kCoilOn = 0xFF00;

// The table each read function reads.
Table ReadTable(std::uint8_t code) {
  switch (code) {
    case 1:
      return Table::Coils;
    case 2:
      return Table::DiscreteInputs;
    case 4:
      return Table::InputRegisters;
    default:
      return Table::HoldingRegisters;
  }
}

bool PastEnd(std::uint16_t first, std::uint32_t count) {
  return std::uint32_t{first} + count > 0x10000;
}

// Bit k of `bits` packed into bytes, the first bit in the low bit of the first byte.
std::string PackBits(const std::vector<std::uint16_t>& bits) {
  std::string packed((bits.size() + 7) / 8, '\0');
  for (std::size_t k = 0; k < bits.size(); ++k)
    if (bits[k]) packed[k / 8] = static_cast<char>(packed[k / 8] | 1 << (k % 8));
  return packed;
}

std::vector<std::uint16_t> UnpackBits(std::string_view packed, std::uint16_t count) {
  std::vector<std::uint16_t> bits(count);
  for (std::size_t k = 0; k < count; ++k)
    bits[k] = static_cast<std::uint8_t>(packed[k / 8]) >> (k % 8) & 1;
  return bits;
}

// The cells `first` to first + count - 1 of `cells` (a Slave::Cells, const or not), or nullopt
// when the run passes 65535 or one of them is not declared.
template <class Cells>
auto RunOf(Cells& cells, std::uint16_t first, std::uint32_t count)
    -> std::optional<std::vector<decltype(&cells.begin()->second)>> {
  if (PastEnd(first, count)) return std::nullopt;
  std::vector<decltype(&cells.begin()->second)> run;
  run.reserve(count);
  auto at = cells.lower_bound(first);
  for (std::uint32_t address = first; address < first + count; ++address, ++at) {
    if (at == cells.end() || at->first != address) return std::nullopt;
    run.push_back(&at->second);
  }
  return run;
}

std::vector<std::uint16_t> UnpackWords(std::string_view bytes, std::uint16_t count) {
  std::vector<std::uint16_t> words(count);
  for (std::size_t k = 0; k < count; ++k) words[k] = Word(bytes, 2 * k);
  return words;
}

}  // namespace

Slave::Slave(SlaveDeclaration declaration) : declaration_(std::move(declaration)) {
  for (std::size_t index = 0; index < declaration_.values.size(); ++index) {
    const ValueDeclaration& value = declaration_.values[index];
    const unsigned registers = InfoOf(value.type).registers;
    const bool bound = value.source || value.min || value.max;
    std::vector<std::uint16_t> initial(registers);
    EncodeValue(value.type, value.order, value.initial, initial);
    Cells& cells = TableOf(value.table);
    for (std::uint32_t k = 0; k < value.count; ++k) {
      const std::uint32_t address = value.address + k * registers;
      if (bound) bindings_.push_back({index, static_cast<std::uint16_t>(address)});
      for (unsigned r = 0; r < registers && address + r <= 0xFFFF; ++r)
        cells[static_cast<std::uint16_t>(address + r)] = {
            initial[r], value.writable, bound ? static_cast<int>(bindings_.size() - 1) : -1};
    }
  }
}

void Slave::KeepWrittenValues(const Slave& before) {
  if (before.Id() != Id()) return;
  const std::vector<ValueDeclaration>& was = before.declaration_.values;
  for (const ValueDeclaration& value : declaration_.values) {
    if (!value.writable || value.source) continue;
    if (std::none_of(was.begin(), was.end(),
                     [&](const ValueDeclaration& old) { return SameValue(old, value); }))
      continue;
    const auto from = RunOf(before.TableOf(value.table), value.address, value.Cells());
    const auto to = RunOf(TableOf(value.table), value.address, value.Cells());
    if (!from || !to) continue;
    for (std::size_t k = 0; k < to->size(); ++k) (*to)[k]->value = (*from)[k]->value;
  }
}

Slave::Cells& Slave::TableOf(Table table) {
  return const_cast<Cells&>(std::as_const(*this).TableOf(table));
}

const Slave::Cells& Slave::TableOf(Table table) const {
  if (declaration_.shared && table == Table::DiscreteInputs) table = Table::Coils;
  if (declaration_.shared && table == Table::InputRegisters) table = Table::HoldingRegisters;
  return tables_[static_cast<std::size_t>(table)];
}

void Slave::Fill(Binding& binding, const tpl::FillContext& when) {
  const ValueDeclaration& value = declaration_.values[binding.value];
  const auto number = ReadNumber(value.source->field.Fill(when).bytes);
  binding.filledTick = when.tick;
  if (!number) return;
  std::vector<std::uint16_t> words(InfoOf(value.type).registers);
  EncodeValue(value.type, value.order, *number, words);
  Cells& cells = TableOf(value.table);
  for (std::size_t r = 0; r < words.size(); ++r)
    cells[static_cast<std::uint16_t>(binding.address + r)].value = words[r];
}

std::optional<std::uint8_t> Slave::Read(Table table, std::uint16_t first, std::uint16_t count,
                                        const tpl::FillContext& when, Served& served) {
  const auto run = RunOf(TableOf(table), first, count);
  if (!run) return kIllegalAddress;
  for (Cell* cell : *run) {
    if (cell->binding < 0) continue;
    Binding& binding = bindings_[static_cast<std::size_t>(cell->binding)];
    if (declaration_.values[binding.value].source && binding.filledTick != when.tick)
      Fill(binding, when);
  }
  served.read = {first, count};
  for (const Cell* cell : *run) served.readValues.push_back(cell->value);
  return std::nullopt;
}

std::optional<std::uint8_t> Slave::Write(Table table, std::uint16_t first,
                                         const std::vector<std::uint16_t>& values, Served& served) {
  if (PastEnd(first, static_cast<std::uint32_t>(values.size()))) return kIllegalAddress;
  Cells& cells = TableOf(table);
  std::vector<Cell*> run;
  run.reserve(values.size());
  auto at = cells.lower_bound(first);
  for (std::size_t k = 0; k < values.size(); ++k, ++at) {
    if (at == cells.end() || at->first != first + k || !at->second.writable) return kIllegalAddress;
    run.push_back(&at->second);
  }
  std::vector<std::uint16_t> before;
  std::set<int> touched;
  for (std::size_t k = 0; k < run.size(); ++k) {
    before.push_back(run[k]->value);
    run[k]->value = values[k];
    if (run[k]->binding >= 0) touched.insert(run[k]->binding);
  }
  for (const int index : touched) {
    const Binding& binding = bindings_[static_cast<std::size_t>(index)];
    const ValueDeclaration& value = declaration_.values[binding.value];
    std::vector<std::uint16_t> words(InfoOf(value.type).registers);
    for (std::size_t r = 0; r < words.size(); ++r)
      words[r] = cells.at(static_cast<std::uint16_t>(binding.address + r)).value;
    const double now = DecodeValue(value.type, value.order, words);
    // NaN fails both comparisons, so a bounded float cannot be written as NaN.
    if ((value.min && !(now >= *value.min)) || (value.max && !(now <= *value.max))) {
      for (std::size_t k = 0; k < run.size(); ++k) run[k]->value = before[k];
      return kIllegalValue;
    }
  }
  served.written = {first, static_cast<std::uint16_t>(values.size())};
  served.writtenValues = values;
  return std::nullopt;
}

Served Slave::Serve(std::string_view pdu, const tpl::FillContext& when) {
  Served served;
  const auto code = static_cast<std::uint8_t>(pdu[0]);
  const std::string_view data = pdu.substr(1);
  std::optional<std::uint8_t> refused;
  std::string& reply = served.reply;
  reply += static_cast<char>(code);
  // The frame finder hands over whole frames only; a PDU of any other length is refused as such.
  const FunctionInfo* info = FindFunction(code);
  const std::string frame = '\0' + std::string(pdu) + std::string(2, '\0');
  if (info && info->served &&
      (frame.size() < info->request.Known() || info->request.Length(frame) != frame.size()))
    refused = kIllegalValue;

  if (!refused) switch (code) {
      case 1:
      case 2:
      case 3:
      case 4: {
        const bool bits = code <= 2;
        const std::uint16_t first = Word(data, 0);
        const std::uint16_t count = Word(data, 2);
        if (count < 1 || count > (bits ? kMaxReadBits : kMaxReadRegisters)) {
          refused = kIllegalValue;
        } else if (!(refused = Read(ReadTable(code), first, count, when, served))) {
          const std::string body = bits ? PackBits(served.readValues) : [&] {
            std::string words;
            for (const std::uint16_t value : served.readValues) AppendWord(words, value);
            return words;
          }();
          reply += static_cast<char>(body.size());
          reply += body;
        }
        break;
      }
      case 5:
      case 6: {
        const std::uint16_t value = Word(data, 2);
        if (code == 5 && value != 0 && value != kCoilOn)
          refused = kIllegalValue;
        else if (code == 5)
          refused = Write(Table::Coils, Word(data, 0), {value == kCoilOn}, served);
        else
          refused = Write(Table::HoldingRegisters, Word(data, 0), {value}, served);
        if (!refused) reply = std::string(pdu);
        break;
      }
      case 15:
      case 16: {
        const bool bits = code == 15;
        const std::uint16_t first = Word(data, 0);
        const std::uint16_t count = Word(data, 2);
        const auto bytes = static_cast<std::uint8_t>(data[4]);
        if (count < 1 || count > (bits ? kMaxWriteBits : kMaxWriteRegisters) ||
            bytes != (bits ? (count + 7) / 8 : 2 * count)) {
          refused = kIllegalValue;
        } else {
          const std::string_view values = data.substr(5);
          refused = Write(bits ? Table::Coils : Table::HoldingRegisters, first,
                          bits ? UnpackBits(values, count) : UnpackWords(values, count), served);
        }
        if (!refused) reply = std::string(pdu.substr(0, 5));
        break;
      }
      case 23: {
        const std::uint16_t readFirst = Word(data, 0);
        const std::uint16_t readCount = Word(data, 2);
        const std::uint16_t writeFirst = Word(data, 4);
        const std::uint16_t writeCount = Word(data, 6);
        const auto bytes = static_cast<std::uint8_t>(data[8]);
        if (readCount < 1 || readCount > kMaxReadRegisters || writeCount < 1 ||
            writeCount > kMaxReadWriteWriteRegisters || bytes != 2 * writeCount) {
          refused = kIllegalValue;
          break;
        }
        // The write goes first, then the read; both addresses are checked before either.
        if (!Peek(Table::HoldingRegisters, readFirst, readCount)) {
          refused = kIllegalAddress;
          break;
        }
        refused = Write(Table::HoldingRegisters, writeFirst,
                        UnpackWords(data.substr(9), writeCount), served);
        if (!refused) refused = Read(Table::HoldingRegisters, readFirst, readCount, when, served);
        if (!refused) {
          reply += static_cast<char>(2 * readCount);
          for (const std::uint16_t value : served.readValues) AppendWord(reply, value);
        }
        break;
      }
      default:
        refused = kIllegalFunction;
    }

  if (refused) {
    served = Served{};
    served.exception = refused;
    served.reply = {static_cast<char>(code | kExceptionBit), static_cast<char>(*refused)};
  }
  return served;
}

std::optional<std::vector<std::uint16_t>> Slave::Peek(Table table, std::uint16_t first,
                                                      std::uint16_t count) const {
  const auto run = RunOf(TableOf(table), first, count);
  if (!run) return std::nullopt;
  std::vector<std::uint16_t> values;
  for (const Cell* cell : *run) values.push_back(cell->value);
  return values;
}

}  // namespace brannoc::modbus
