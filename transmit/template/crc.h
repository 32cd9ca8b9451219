// Checksums that messages carry: one table-driven CRC for any model of width 8 to 64 bits, and the
// catalogue of checksums a template names ({crc16-arc}, {xor8}, ...).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brannoc::tpl {

// A CRC in the usual parameter model: register width in bits (8 to 64), generator polynomial
// without its top bit, initial register, whether input bytes and the final register are
// bit-reflected, and the value XORed into the result.
struct CrcModel {
  int width = 16;
  std::uint64_t poly = 0;
  std::uint64_t init = 0;
  bool refIn = false;
  bool refOut = false;
  std::uint64_t xorOut = 0;
};

// A CRC model with its byte table computed once; computing is a table look-up per byte.
class CrcEngine {
 public:
  // Builds the table for `model`. The width must be 8 to 64.
  explicit CrcEngine(const CrcModel& model);

  // The CRC of `bytes`, in the low `width` bits.
  std::uint64_t Compute(std::string_view bytes) const;

 private:
  CrcModel model_;
  std::uint64_t mask_;
  std::array<std::uint64_t, 256> table_;
};

// The checksums a template can name.
enum class ChecksumKind { Crc16Arc, Crc16Modbus, Crc16Ccitt, Crc16Xmodem, Crc32, Xor8, Sum8 };

// The checksum a template field name stands for ("crc16-arc", ...); nullopt for any other name.
std::optional<ChecksumKind> ChecksumByName(std::string_view name);

// The names ChecksumByName knows, for error messages: "crc16-arc, crc16-modbus, ...".
std::string ChecksumNames();

// How many bytes the checksum has (1, 2 or 4).
int ChecksumBytes(ChecksumKind kind);

// The checksum of `bytes`, in its low 8 × ChecksumBytes(kind) bits.
std::uint64_t ComputeChecksum(ChecksumKind kind, std::string_view bytes);

}  // namespace brannoc::tpl
