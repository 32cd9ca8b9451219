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

}  // namespace
}  // namespace brannoc::serial
