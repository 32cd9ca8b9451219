/*
 * Computes the checksums that templates name, by table-driven CRC or by a plain XOR or sum of
 * bytes. kChecksums ties each name to its kind, size and, for a CRC, its model; ComputeChecksum
 * builds one CrcEngine per model and picks it by kind. CrcEngine folds the eight single-bit steps
 * for a byte into a table of 256 entries, in one of two bit orders chosen by refIn, and Compute
 * must shift the same way as the constructor did.
 */
#include "transmit/template/crc.h"

namespace brannoc::tpl {

namespace {

// Reverses the low width bits; higher bits are dropped. At width 16, 0x8005 becomes 0xA001.
std::uint64_t Reflect(std::uint64_t value, int width) {
  std::uint64_t out = 0;
  for (int bit = 0; bit < width; ++bit) {
    out = (out << 1) | (value & 1);
    value >>= 1;
  }
  return out;
}

struct ChecksumEntry {
  std::string_view name;
  ChecksumKind kind;
  int bytes;
  // Empty for the two byte-wise checksums, which are no CRC.
  std::optional<CrcModel> crc;
};

// Every checksum a template can name, in the order ChecksumKind lists them.
constexpr ChecksumEntry kChecksums[] = {
    {"crc16-arc", ChecksumKind::Crc16Arc, 2, CrcModel{16, 0x8005, 0x0000, true, true, 0x0000}},
    {"crc16-modbus", ChecksumKind::Crc16Modbus, 2,
     CrcModel{16, 0x8005, 0xFFFF, true, true, 0x0000}},
    // The CCITT polynomial with the register started at all ones and nothing reflected (the
    // variant often listed as CCITT-FALSE).
    {"crc16-ccitt", ChecksumKind::Crc16Ccitt, 2,
     CrcModel{16, 0x1021, 0xFFFF, false, false, 0x0000}},
    {"crc16-xmodem", ChecksumKind::Crc16Xmodem, 2,
     CrcModel{16, 0x1021, 0x0000, false, false, 0x0000}},
    {"crc32", ChecksumKind::Crc32, 4, CrcModel{32, 0x04C11DB7, 0xFFFFFFFF, true, true, 0xFFFFFFFF}},
    {"xor8", ChecksumKind::Xor8, 1, std::nullopt},
    {"sum8", ChecksumKind::Sum8, 1, std::nullopt},
};

// Indexes by enum value, so kChecksums must keep one row per kind, in enum order.
const ChecksumEntry& Entry(ChecksumKind kind) {
  return kChecksums[static_cast<int>(kind)];
}

}  // namespace

// Width 64 gets its mask separately because shifting a 64-bit one by 64 is undefined.
CrcEngine::CrcEngine(const CrcModel& model)
    : model_(model),
      mask_(model.width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << model.width) - 1),
      table_{} {
  if (model_.refIn) {
    const std::uint64_t poly = Reflect(model_.poly, model_.width);
    for (std::uint64_t i = 0; i < 256; ++i) {
      std::uint64_t c = i;
      for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
      table_[i] = c;
    }
  } else {
    const std::uint64_t top = std::uint64_t{1} << (model_.width - 1);
    for (std::uint64_t i = 0; i < 256; ++i) {
      // Aligns the byte with the top of the register; a width under 8 would make this shift
      // negative.
      std::uint64_t c = i << (model_.width - 8);
      for (int bit = 0; bit < 8; ++bit) c = (c & top) ? (c << 1) ^ model_.poly : c << 1;
      // The left shifts leave stray bits above the register's width, cut off here.
      table_[i] = c & mask_;
    }
  }
}

std::uint64_t CrcEngine::Compute(std::string_view bytes) const {
  std::uint64_t crc;
  if (model_.refIn) {
    // The register is kept reflected, so each byte enters at the low end.
    crc = Reflect(model_.init, model_.width);
    for (const char ch : bytes)
      crc = (crc >> 8) ^ table_[(crc ^ static_cast<unsigned char>(ch)) & 0xFF];
    // The register is already reflected here, so it is turned back only when the model wants the
    // result unreflected.
    if (!model_.refOut) crc = Reflect(crc, model_.width);
  } else {
    crc = model_.init & mask_;
    const int shift = model_.width - 8;
    for (const char ch : bytes)
      crc = ((crc << 8) ^ table_[((crc >> shift) ^ static_cast<unsigned char>(ch)) & 0xFF]) & mask_;
    if (model_.refOut) crc = Reflect(crc, model_.width);
  }
  return (crc ^ model_.xorOut) & mask_;
}

std::optional<ChecksumKind> ChecksumByName(std::string_view name) {
  for (const auto& entry : kChecksums)
    if (entry.name == name) return entry.kind;
  return std::nullopt;
}

std::string ChecksumNames() {
  std::string names;
  for (const auto& entry : kChecksums) {
    if (!names.empty()) names += ", ";
    names += entry.name;
  }
  return names;
}

int ChecksumBytes(ChecksumKind kind) {
  return Entry(kind).bytes;
}

std::uint64_t ComputeChecksum(ChecksumKind kind, std::string_view bytes) {
  // One engine per CRC entry, built on first use; const afterwards, so shared freely.
  static const auto engines = [] {
    std::array<std::optional<CrcEngine>, std::size(kChecksums)> built;
    for (std::size_t i = 0; i < std::size(kChecksums); ++i)
      if (kChecksums[i].crc) built[i].emplace(*kChecksums[i].crc);
    return built;
  }();
  const auto index = static_cast<std::size_t>(kind);
  if (engines[index]) return engines[index]->Compute(bytes);
  // The kinds without an engine land here. Bytes 0xFF and 0x02 give 0xFD under xor8 and, wrapping
  // modulo 256, 0x01 under sum8; no bytes give 0.
  std::uint8_t acc = 0;
  for (const char ch : bytes) {
    const auto byte = static_cast<std::uint8_t>(ch);
    acc = kind == ChecksumKind::Xor8 ? acc ^ byte : static_cast<std::uint8_t>(acc + byte);
  }
  return acc;
}

}  // namespace brannoc::tpl
