/*
 * Decides whether two declared values are equal, comparing initial content in encoded form and
 * moving sources by their text.
 */
#include "transmit/modbus/declaration.h"

namespace brannoc::modbus {

namespace {

// The cells a value's initial number takes, as the slave lays them out.
std::vector<std::uint16_t> InitialCells(const ValueDeclaration& value) {
  std::vector<std::uint16_t> cells(InfoOf(value.type).registers);
  EncodeValue(value.type, value.order, value.initial, cells);
  return cells;
}

// A fixed value gives nullopt, which never equals a text, so fixed and moving values differ.
std::optional<std::string> SourceText(const ValueDeclaration& value) {
  if (!value.source) return std::nullopt;
  return value.source->text;
}

}  // namespace

bool SameValue(const ValueDeclaration& a, const ValueDeclaration& b) {
  // Type and order come first, so both sides' cells are encoded alike.
  return a.table == b.table && a.address == b.address && a.count == b.count && a.type == b.type &&
         a.order == b.order && InitialCells(a) == InitialCells(b) &&
         SourceText(a) == SourceText(b) && a.writable == b.writable && a.min == b.min &&
         a.max == b.max;
}

}  // namespace brannoc::modbus
