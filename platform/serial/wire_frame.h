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

// How long `bytes` bytes of `frame` take on the wire at `baud`, rounded up to the nanosecond so
// that no wait built on it is shorter than the time it stands for: the one rule every time on the
// wire follows (a tick's, its write time-outs, the monitor's character times, the backend's
// drain). Zero for a rate of 0 or less, which no port is set to.
constexpr std::chrono::nanoseconds WireTime(const ByteFrame& frame, std::int64_t baud,
                                            std::uint64_t bytes) {
  if (baud <= 0) return std::chrono::nanoseconds{0};
  const auto bits = static_cast<std::uint64_t>(WireBits(frame)) * bytes;
  // Whole seconds and the remainder apart, so that no product overflows for any byte count.
  const auto perSecond = static_cast<std::uint64_t>(baud);
  const std::uint64_t seconds = bits / perSecond;
  const std::uint64_t rest = bits % perSecond;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(
      seconds * 1'000'000'000 + (rest * 1'000'000'000 + perSecond - 1) / perSecond));
}

// The frame a DCB sets up; one and a half stop bits count as two.
constexpr ByteFrame ByteFrameOf(const DCB& dcb) {
  return {dcb.ByteSize, dcb.Parity, dcb.StopBits == ONESTOPBIT ? 1 : 2};
}

}  // namespace brannoc::serial
