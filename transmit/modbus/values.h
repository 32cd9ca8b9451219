// Typed values over Modbus registers: which tables a slave has, the types a declared value can
// have, and how a value is laid out over 16-bit registers in either word order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace brannoc::modbus {

// The four tables of a slave.
enum class Table : std::uint8_t { Coils, DiscreteInputs, HoldingRegisters, InputRegisters };

struct TableInfo {
  Table table;
  std::string_view key;  // as a declaration names it: "coils", "discrete", "holding", "input"
  bool bits;             // one bit per address (coils, discrete inputs)
  bool masterWrites;     // FC 5/15 write coils, FC 6/16/23 holding registers
};

inline constexpr TableInfo kTables[] = {
    {Table::Coils, "coils", true, true},
    {Table::DiscreteInputs, "discrete", true, false},
    {Table::HoldingRegisters, "holding", false, true},
    {Table::InputRegisters, "input", false, false},
};

inline const TableInfo& InfoOf(Table table) {
  return kTables[static_cast<std::size_t>(table)];
}

// What a declared value is: a bit (bit tables only) or a number over 1, 2 or 4 registers.
enum class ValueType : std::uint8_t { Bit, U16, I16, U32, I32, F32, U64, I64, F64 };

struct TypeInfo {
  ValueType type;
  std::string_view name;  // "u16", "f32", ...
  unsigned registers;     // cells it takes: 1 for a bit
  enum class Kind { Unsigned, Signed, Float } kind;
};

inline constexpr TypeInfo kTypes[] = {
    {ValueType::Bit, "bit", 1, TypeInfo::Kind::Unsigned},
    {ValueType::U16, "u16", 1, TypeInfo::Kind::Unsigned},
    {ValueType::I16, "i16", 1, TypeInfo::Kind::Signed},
    {ValueType::U32, "u32", 2, TypeInfo::Kind::Unsigned},
    {ValueType::I32, "i32", 2, TypeInfo::Kind::Signed},
    {ValueType::F32, "f32", 2, TypeInfo::Kind::Float},
    {ValueType::U64, "u64", 4, TypeInfo::Kind::Unsigned},
    {ValueType::I64, "i64", 4, TypeInfo::Kind::Signed},
    {ValueType::F64, "f64", 4, TypeInfo::Kind::Float},
};

inline const TypeInfo& InfoOf(ValueType type) {
  return kTypes[static_cast<std::size_t>(type)];
}

// The order of a multi-register value's 16-bit words; inside a register the high byte always
// goes first on the wire.
enum class WordOrder : std::uint8_t {
  HighFirst,  // the most significant word at the lowest address ("ABCD")
  LowFirst,   // the least significant word first, as many meters do ("CDAB")
};

// A number as a declaration or a moving source gives it: a whole number keeps all 64 bits.
using Number = std::variant<std::int64_t, std::uint64_t, double>;

// The number as a double (the nearest one, for whole numbers past 2^53).
double RealOf(const Number& value);

// Lays `value` out as `type` over `cells` (InfoOf(type).registers of them) in `order`.
// Whole types take the value rounded to the nearest whole number (saturated to 64 bits when it is
// a double) and keep its low 16, 32 or 64 bits: a counter rolls over as a meter's register does.
// Floats take the nearest float. A bit is 1 for any value but 0.
void EncodeValue(ValueType type, WordOrder order, const Number& value,
                 std::span<std::uint16_t> cells);

// The value `cells` hold as `type` in `order`, as a double (for bounds and reports).
double DecodeValue(ValueType type, WordOrder order, std::span<const std::uint16_t> cells);

// The value `cells` hold as `type` in `order`, exactly: a whole number for the whole types (signed
// ones as std::int64_t, unsigned ones and bits as std::uint64_t), a double for the floats.
Number DecodeNumber(ValueType type, WordOrder order, std::span<const std::uint16_t> cells);

// Why `type` cannot hold `value` exactly, in words ("70000 is outside u16's 0 to 65535", "2.5 is
// not a whole number, as u16 holds"); nullopt when it can. A bit holds 0 and 1; the whole types
// hold whole numbers in their range (a double that is whole, such as 12.0, too); f32 holds any
// double within its range, taking the nearest float, and f64 any double; NaN and the infinities
// are a float type's alone. Unlike EncodeValue, which rolls whole numbers over as a meter does,
// this is for values an operator gives, where a number that does not fit is a mistake.
std::optional<std::string> Unfit(ValueType type, const Number& value);

// A number as text: whole numbers in full, doubles as the shortest text that reads back the same.
std::string NumberText(const Number& value);

// Reads a number a moving source printed: optional spaces and sign, digits, and a fraction for a
// double. Nullopt for any other text.
std::optional<Number> ReadNumber(std::string_view text);

}  // namespace brannoc::modbus
