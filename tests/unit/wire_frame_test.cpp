// The bits a byte takes on the wire, by frame, and the tick's time on the wire that follows them.
#include "platform/serial/wire_frame.h"

#include <gtest/gtest.h>

#include "transmit/line_settings.h"

namespace brannoc::serial {
namespace {

struct FrameBits {
  const char* code;
  BYTE byteSize;
  BYTE parity;
  BYTE stopBits;
  int bits;
};

constexpr FrameBits kFrames[] = {
    {"7N1", 7, NOPARITY, ONESTOPBIT, 9},      {"8N1", 8, NOPARITY, ONESTOPBIT, 10},
    {"7E1", 7, EVENPARITY, ONESTOPBIT, 10},   {"8O1", 8, ODDPARITY, ONESTOPBIT, 11},
    {"8S2", 8, SPACEPARITY, TWOSTOPBITS, 12},
};

TEST(WireBits, ByFrame) {
  for (const FrameBits& frame : kFrames) {
    DCB dcb{};
    dcb.ByteSize = frame.byteSize;
    dcb.Parity = frame.parity;
    dcb.StopBits = frame.stopBits;
    EXPECT_EQ(WireBits(ByteFrameOf(dcb)), frame.bits) << frame.code;
  }
}

// The tick's time on the wire takes as many bits a byte as the frame code says (one stop bit).
TEST(WireBits, MakeTheTicksTimeOnTheWire) {
  for (const FrameBits& frame : kFrames) {
    if (frame.stopBits != ONESTOPBIT) continue;
    const LineSettings line = ParseLineSettings("1", "1000000", frame.code);
    EXPECT_EQ(WireTime(line, 1000), std::chrono::microseconds(1000 * frame.bits)) << frame.code;
  }
}

// Every character time there is comes from WireTimeOf: rounded up to the nanosecond, in parts of a
// byte where a gap is 3.5 characters or a thousandth-counted fraction, and exact where a plain
// product would overflow 64 bits.
TEST(WireTimeOf, RoundsUpAndCountsPartsOfAByte) {
  const struct {
    const char* what;
    int bits;
    std::int64_t baud;
    std::uint64_t bytes;
    std::uint64_t parts;
    std::int64_t nanoseconds;
  } cases[] = {
      {"one 8N1 byte at 9600", 10, 9600, 1, 1, 1'041'667},
      {"3.5 8E1 characters at 19200, in halves", 11, 19200, 7, 2, 2'005'209},
      {"3.5 8E1 characters at 9600, in thousandths", 11, 9600, 3500, 1000, 4'010'417},
      {"a lot of bytes at 115200", 10, 115200, 1'000'000'000'000, 1, 86'805'555'555'555'556},
      {"thousandths at the highest rate", 12, 2147483647, 1'000'000'000'000, 1000, 5'587'935'451},
      {"a sliver is a whole nanosecond", 9, 2147483647, 3, 1'000'000, 1},
      {"no rate", 10, 0, 5, 1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WireTimeOf(c.bits, c.baud, c.bytes, c.parts).count(), c.nanoseconds) << c.what;
}

}  // namespace
}  // namespace brannoc::serial
