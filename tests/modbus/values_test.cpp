// Typed values laid over registers in both word orders, and read back.
#include "transmit/modbus/values.h"

#include <gtest/gtest.h>

#include <vector>

namespace brannoc::modbus {
namespace {

// One value, the registers it becomes and the number those registers decode to. readBack differs
// from value where encoding loses something: 70000 in a U16 keeps its low 16 bits, 70000 - 65536 =
// 4464.
struct LayoutCase {
  ValueType type;
  Number value;
  std::vector<std::uint16_t> highFirst;  // low-first is the same words reversed
  double readBack;
};

const LayoutCase kLayouts[] = {
    {ValueType::U16, std::int64_t{1234}, {1234}, 1234},
    {ValueType::U16, std::int64_t{70000}, {4464}, 4464},  // rolls over
    {ValueType::I16, std::int64_t{-2}, {0xFFFE}, -2},
    {ValueType::I16, 2.5, {3}, 3},  // rounded half away from zero
    {ValueType::U32, std::int64_t{70000}, {0x0001, 0x1170}, 70000},
    {ValueType::I32, std::int64_t{-2}, {0xFFFF, 0xFFFE}, -2},
    {ValueType::F32, 230.5, {0x4366, 0x8000}, 230.5},
    {ValueType::F32, std::uint64_t{1}, {0x3F80, 0x0000}, 1},
    {ValueType::U64,
     std::uint64_t{0x0123456789ABCDEF},
     {0x0123, 0x4567, 0x89AB, 0xCDEF},
     static_cast<double>(0x0123456789ABCDEFull)},
    {ValueType::I64, std::int64_t{-3}, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFD}, -3},
    {ValueType::F64, 1.0, {0x3FF0, 0, 0, 0}, 1.0},
    {ValueType::F64, -0.1, {0xBFB9, 0x9999, 0x9999, 0x999A}, -0.1},
    {ValueType::Bit, std::int64_t{5}, {1}, 1},
    {ValueType::Bit, 0.0, {0}, 0},
};

class Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, BothWordOrdersRoundTrip) {
  const LayoutCase& c = GetParam();
  const std::string name(InfoOf(c.type).name);
  // Sized from the type's register count, so the vector comparisons below also check that count
  // against the expected words, such as 2 for U32.
  std::vector<std::uint16_t> cells(InfoOf(c.type).registers);
  EncodeValue(c.type, WordOrder::HighFirst, c.value, cells);
  EXPECT_EQ(cells, c.highFirst) << name;
  // The comparison is exact: an F32 case whose value a float cannot hold, such as 0.1, needs the
  // rounded value in readBack.
  EXPECT_EQ(DecodeValue(c.type, WordOrder::HighFirst, cells), c.readBack) << name;

  // U32 70000 goes from 0x0001, 0x1170 to 0x1170, 0x0001; a one-register type expects the same
  // word in both orders.
  const std::vector<std::uint16_t> lowFirst(c.highFirst.rbegin(), c.highFirst.rend());
  EncodeValue(c.type, WordOrder::LowFirst, c.value, cells);
  EXPECT_EQ(cells, lowFirst) << name;
  EXPECT_EQ(DecodeValue(c.type, WordOrder::LowFirst, cells), c.readBack) << name;
}

INSTANTIATE_TEST_SUITE_P(Modbus, Layout, ::testing::ValuesIn(kLayouts));

// Unsigned text gives a uint64, a minus sign an int64 and a decimal point a double. Twenty nines
// exceed UINT64_MAX and are refused, not turned into a double.
TEST(ModbusNumbers, ReadWhatSourcesPrint) {
  EXPECT_EQ(ReadNumber("  42"), Number{std::uint64_t{42}});
  EXPECT_EQ(ReadNumber("+7"), Number{std::uint64_t{7}});
  EXPECT_EQ(ReadNumber("-15"), Number{std::int64_t{-15}});
  EXPECT_EQ(ReadNumber("18446744073709551615"), Number{UINT64_MAX});
  EXPECT_EQ(ReadNumber("230.5"), Number{230.5});
  EXPECT_EQ(ReadNumber("-0.25"), Number{-0.25});
  for (const char* refused : {"", "  ", "12:30:00", "1.2.3", "x", "-", "99999999999999999999"})
    EXPECT_FALSE(ReadNumber(refused)) << refused;
}

}  // namespace
}  // namespace brannoc::modbus
