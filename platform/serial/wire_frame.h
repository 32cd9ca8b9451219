// The shape of a byte on a serial line and the bits it takes there: the one rule for wire time,
// used by the tick's time on the wire and write time-outs, the serial backend's waits and the
// monitor's gaps.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/serial/serial_api.h"

namespace brannoc::serial {

// The parity letters of frame codes ("8N1", "7E1"), indexed by the DCB's Parity value: NOPARITY
// "N", ODDPARITY "O", EVENPARITY "E", MARKPARITY "M", SPACEPARITY "S".
inline constexpr char kParityLetters[] = "NOEMS";
static_assert(kParityLetters[NOPARITY] == 'N' && kParityLetters[ODDPARITY] == 'O' &&
              kParityLetters[EVENPARITY] == 'E' && kParityLetters[MARKPARITY] == 'M' &&
              kParityLetters[SPACEPARITY] == 'S');

// One byte as it goes over the wire: the frame a line is set to ("8N1", "7E1", "8N2").
struct ByteFrame {
  int dataBits = 8;        // 5 to 8 on a line that takes it
  BYTE parity = NOPARITY;  // the DCB's Parity code; any but NOPARITY adds a bit after the data
  int stopBits = 1;        // 1 or 2

  bool operator==(const ByteFrame&) const = default;
};

// The bits one byte takes on the wire: a start bit, the data bits, the parity bit when there is
// one, and the stop bits. 7N1 takes 9, 8N1 10, 7E1 10, 8O1 11.
constexpr int WireBits(const ByteFrame& frame) {
  return 1 + frame.dataBits + (frame.parity != NOPARITY ? 1 : 0) + frame.stopBits;
}

// How long `bytes` bytes of `bitsPerByte` bits each take on the wire at `baud`, counted in
// `parts`ths of a byte when `parts` is above 1 (7 halves are 3.5 characters), rounded up to the
// nanosecond so that no wait built on it is shorter than the time it stands for: the one rule
// every time on the wire follows (a tick's, its write time-outs, the character times of the
// monitor, the answering lines' framer and the Modbus frame finder, the backend's drain). Zero
// for a rate of 0 or less, which no port is set to.
constexpr std::chrono::nanoseconds WireTimeOf(int bitsPerByte, std::int64_t baud,
                                              std::uint64_t bytes, std::uint64_t parts = 1) {
  if (baud <= 0) return std::chrono::nanoseconds{0};
  const auto bits = static_cast<std::uint64_t>(bitsPerByte) * bytes;
  const auto perSecond = static_cast<std::uint64_t>(baud) * (parts > 0 ? parts : 1);
  // Whole seconds, then the remainder's nanoseconds one decimal digit at a time, so that no
  // product overflows for any byte count, rate or parts up to a million.
  const std::uint64_t seconds = bits / perSecond;
  std::uint64_t rest = bits % perSecond;
  std::uint64_t nanoseconds = 0;
  for (int digit = 0; digit < 9; ++digit) {
    rest *= 10;
    nanoseconds = nanoseconds * 10 + rest / perSecond;
    rest %= perSecond;
  }
  if (rest != 0) ++nanoseconds;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1'000'000'000 + nanoseconds));
}

// WireTimeOf for bytes of `frame` (WireBits).
constexpr std::chrono::nanoseconds WireTime(const ByteFrame& frame, std::int64_t baud,
                                            std::uint64_t bytes, std::uint64_t parts = 1) {
  return WireTimeOf(WireBits(frame), baud, bytes, parts);
}

// The frame a DCB sets up; one and a half stop bits count as two.
constexpr ByteFrame ByteFrameOf(const DCB& dcb) {
  return {dcb.ByteSize, dcb.Parity, dcb.StopBits == ONESTOPBIT ? 1 : 2};
}

}  // namespace brannoc::serial
