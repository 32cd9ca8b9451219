// The shape of a byte on a serial line and the bits it takes there: the one rule for wire time,
// used by the tick's time on the wire and write time-outs, the serial backend's waits and the
// monitor's gaps.
#pragma once

#include "platform/serial/serial_api.h"

namespace brannoc::serial {

// The parity letters of frame codes ("8N1", "7E1"), indexed by the DCB's Parity value: NOPARITY
// "N", ODDPARITY "O", EVENPARITY "E", MARKPARITY "M", SPACEPARITY "S".
inline constexpr char kParityLetters[] = "NOEMS";
static_assert(kParityLetters[NOPARITY] == 'N' && kParityLetters[ODDPARITY] == 'O' &&
              kParityLetters[EVENPARITY] == 'E' && kParityLetters[MARKPARITY] == 'M' &&
              kParityLetters[SPACEPARITY] == 'S');

// One byte as it goes over the wire.
struct ByteFrame {
  int dataBits = 8;
  bool parity = false;  // a parity bit follows the data bits
  int stopBits = 1;
};

// The bits one byte takes on the wire: a start bit, the data bits, the parity bit when there is
// one, and the stop bits. 7N1 takes 9, 8N1 10, 7E1 10, 8O1 11.
constexpr int WireBits(const ByteFrame& frame) {
  return 1 + frame.dataBits + (frame.parity ? 1 : 0) + frame.stopBits;
}

// The frame a DCB sets up; one and a half stop bits count as two.
constexpr ByteFrame ByteFrameOf(const DCB& dcb) {
  return {dcb.ByteSize, dcb.Parity != NOPARITY, dcb.StopBits == ONESTOPBIT ? 1 : 2};
}

}  // namespace brannoc::serial
