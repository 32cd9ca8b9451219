/*
 * Checks the CRC engine and the named checksums directly, without going through a message
 * template. A table pairs CRC models with the value each must give for the same nine digits, and
 * one parameterized test runs the engine over it. The plain tests cover what the table leaves out:
 * empty input, lookup by name and the eight-bit checksums.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "transmit/template/crc.h"

namespace brannoc::tpl {
namespace {

struct CrcCase {
  const char* name;
  CrcModel model;
  std::uint64_t check;  // the CRC of "123456789"
};

// Published check values of well-known models, chosen to reach every path of the engine: widths
// 8, 12, 16, 32 and 64, reflected and not, reflected output of an unreflected input.
const CrcCase kCrcCases[] = {
    {"CRC-8/SMBUS", {8, 0x07, 0x00, false, false, 0x00}, 0xF4},
    {"CRC-8/MAXIM", {8, 0x31, 0x00, true, true, 0x00}, 0xA1},
    {"CRC-12/UMTS", {12, 0x80F, 0x000, false, true, 0x000}, 0xDAF},
    {"CRC-16/ARC", {16, 0x8005, 0x0000, true, true, 0x0000}, 0xBB3D},
    {"CRC-16/MODBUS", {16, 0x8005, 0xFFFF, true, true, 0x0000}, 0x4B37},
    {"CRC-16/CCITT-FALSE", {16, 0x1021, 0xFFFF, false, false, 0x0000}, 0x29B1},
    {"CRC-16/XMODEM", {16, 0x1021, 0x0000, false, false, 0x0000}, 0x31C3},
    {"CRC-16/KERMIT", {16, 0x1021, 0x0000, true, true, 0x0000}, 0x2189},
    {"CRC-16/X-25", {16, 0x1021, 0xFFFF, true, true, 0xFFFF}, 0x906E},
    {"CRC-32", {32, 0x04C11DB7, 0xFFFFFFFF, true, true, 0xFFFFFFFF}, 0xCBF43926},
    {"CRC-32/BZIP2", {32, 0x04C11DB7, 0xFFFFFFFF, false, false, 0xFFFFFFFF}, 0xFC891918},
    {"CRC-32C", {32, 0x1EDC6F41, 0xFFFFFFFF, true, true, 0xFFFFFFFF}, 0xE3069283},
    {"CRC-64/ECMA-182", {64, 0x42F0E1EBA9EA3693, 0, false, false, 0}, 0x6C40DF5F0B497347},
    {"CRC-64/XZ",
     {64, 0x42F0E1EBA9EA3693, ~std::uint64_t{0}, true, true, ~std::uint64_t{0}},
     0x995DC9BBDF1939FA},
};

class CrcCheckValue : public ::testing::TestWithParam<CrcCase> {};

// The name is added to the failure text because a plain struct parameter would otherwise be shown
// as raw bytes.
TEST_P(CrcCheckValue, MatchesThePublishedValue) {
  const CrcCase& c = GetParam();
  EXPECT_EQ(CrcEngine(c.model).Compute("123456789"), c.check) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Models, CrcCheckValue, ::testing::ValuesIn(kCrcCases));

TEST(CrcEngine, OfNothingIsTheInitialRegisterWithTheOutputSteps) {
  // With no input the register stays 0xFFFF, and reversing sixteen set bits changes nothing.
  EXPECT_EQ(CrcEngine({16, 0x8005, 0xFFFF, true, true, 0}).Compute(""), 0xFFFFu);
  // The final XOR turns the untouched initial value into 0.
  EXPECT_EQ(CrcEngine({32, 0x04C11DB7, 0xFFFFFFFF, true, true, 0xFFFFFFFF}).Compute(""), 0u);
  // Reflection must use the model's width: 0x001 reversed over 12 bits is 0x800.
  EXPECT_EQ(CrcEngine({12, 0x80F, 0x001, false, true, 0}).Compute(""), 0x800u);
}

TEST(ChecksumCatalogue, NamesAreKnownAndOthersRefused) {
  EXPECT_EQ(ChecksumByName("crc16-ccitt"), ChecksumKind::Crc16Ccitt);
  EXPECT_EQ(ChecksumByName("sum8"), ChecksumKind::Sum8);
  // Lookup needs the whole name in its exact case, so a shared prefix or upper case finds nothing.
  EXPECT_EQ(ChecksumByName("crc16"), std::nullopt);
  EXPECT_EQ(ChecksumByName("CRC32"), std::nullopt);
  EXPECT_EQ(ChecksumNames(),
            "crc16-arc, crc16-modbus, crc16-ccitt, crc16-xmodem, crc32, xor8, sum8");
}

TEST(ChecksumCatalogue, ByteWiseChecksumsWrapAtEightBits) {
  // 0xFF + 0x02 is 0x101, of which the low eight bits remain.
  EXPECT_EQ(ComputeChecksum(ChecksumKind::Sum8, "\xFF\x02"), 0x01u);
  EXPECT_EQ(ComputeChecksum(ChecksumKind::Xor8, "\xF0\x0F\xFF"), 0x00u);
  EXPECT_EQ(ComputeChecksum(ChecksumKind::Xor8, ""), 0x00u);
}

}  // namespace
}  // namespace brannoc::tpl
