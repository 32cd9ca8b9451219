// Frames through the one grammar to the record Windows' SetCommState receives, checked under Wine
// against the Windows names of each setting and against kernel32's own reading of the same frame
// (BuildCommDCB). Wine's serial driver on a pseudo-terminal keeps 8N1 whatever it is asked, so a
// port read back under Wine cannot show the frame: what is checked is the DCB handed over.
#include <gtest/gtest.h>

#include <cstring>
#include <variant>

#include "platform/serial/serial_fake.h"
#include "transmit/line_settings.h"
#include "transmit/port_output.h"
// Last: its macros (NOPARITY, INVALID_HANDLE_VALUE ...) would rewrite the names of our headers.
#include "platform/windows_header.h"

namespace brannoc {
namespace {

struct FrameCase {
  const char* code;  // as the operator types it
  const char* mode;  // the same frame in BuildCommDCB's words
  BYTE byteSize;
  BYTE parity;
  BYTE stopBits;
};

// Windows' own constants, from windows.h.
const FrameCase kFrames[] = {
    {"8N1", "baud=9600 parity=n data=8 stop=1", 8, NOPARITY, ONESTOPBIT},
    {"7E1", "baud=9600 parity=e data=7 stop=1", 7, EVENPARITY, ONESTOPBIT},
    {"8N2", "baud=9600 parity=n data=8 stop=2", 8, NOPARITY, TWOSTOPBITS},
    {"7M1", "baud=9600 parity=m data=7 stop=1", 7, MARKPARITY, ONESTOPBIT},
    {"5O2", "baud=9600 parity=o data=5 stop=2", 5, ODDPARITY, TWOSTOPBITS},
    {"6S1", "baud=9600 parity=s data=6 stop=1", 6, SPACEPARITY, ONESTOPBIT},
    {"8o1", "baud=9600 parity=o data=8 stop=1", 8, ODDPARITY, ONESTOPBIT},
    {"7s2", "baud=9600 parity=s data=7 stop=2", 7, SPACEPARITY, TWOSTOPBITS},
    {"6E2", "baud=9600 parity=e data=6 stop=2", 6, EVENPARITY, TWOSTOPBITS},
};

// The record the Win32 backend hands to ::SetCommState when a tick sets `frame` up: the DCB the
// set-up gives the backend, copied byte for byte as the backend copies it (serial_win32.cpp
// checks that the two layouts are one).
::DCB HandedToSetCommState(const Frame& frame) {
  serial::FakeSerialApi api;
  const PortWrite write =
      WriteToPort(LineSettings{.portName = "COM1", .baudRate = 9600, .frame = frame}, "x", api);
  EXPECT_EQ(write.failedCall, SerialCall::None) << write.error.text;
  ::DCB handed{};
  const serial::FakeSerialApi::Call* set = api.Find(serial::FakeSerialApi::Op::SetCommState);
  if (set != nullptr) std::memcpy(&handed, &set->dcb, sizeof handed);
  return handed;
}

TEST(FrameUnderWine, EachFrameReachesSetCommStateAsKernel32ReadsIt) {
  for (const FrameCase& c : kFrames) {
    SCOPED_TRACE(c.code);
    const auto parsed = ParseFrame(c.code);
    ASSERT_TRUE(std::holds_alternative<Frame>(parsed)) << std::get<SettingRefusal>(parsed).text;
    const ::DCB handed = HandedToSetCommState(std::get<Frame>(parsed));
    EXPECT_EQ(handed.BaudRate, 9600u);
    EXPECT_EQ(handed.ByteSize, c.byteSize);
    EXPECT_EQ(handed.Parity, c.parity);
    EXPECT_EQ(handed.StopBits, c.stopBits);
    // Parity is checked on every frame, with none too: the driver counts what it finds.
    EXPECT_EQ(handed.fParity, 1u);
    EXPECT_EQ(handed.fBinary, 1u);

    ::DCB built{};
    built.DCBlength = sizeof built;
    ASSERT_TRUE(::BuildCommDCBA(c.mode, &built)) << "error " << ::GetLastError();
    EXPECT_EQ(handed.ByteSize, built.ByteSize);
    EXPECT_EQ(handed.Parity, built.Parity);
    EXPECT_EQ(handed.StopBits, built.StopBits);
  }
}

}  // namespace
}  // namespace brannoc
