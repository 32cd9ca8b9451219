// Frames through the one grammar, to the DCB the port is set with, and read back from the port.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "platform/serial/serial_fake.h"
#include "transmit/line_settings.h"
#include "transmit/line_values.h"
#include "transmit/port_output.h"
#include "transmit/sender_port.h"
#include "transmit/tick.h"

namespace brannoc {
namespace {

using namespace serial;
using Op = FakeSerialApi::Op;

struct FrameDcb {
  const char* code;
  const char* name;  // as FrameName gives it back
  BYTE byteSize;
  BYTE parity;
  BYTE stopBits;
};

constexpr FrameDcb kFrames[] = {
    {"8N1", "8N1", 8, NOPARITY, ONESTOPBIT},     {"7E1", "7E1", 7, EVENPARITY, ONESTOPBIT},
    {"7e1", "7E1", 7, EVENPARITY, ONESTOPBIT},   {"8O1", "8O1", 8, ODDPARITY, ONESTOPBIT},
    {"8N2", "8N2", 8, NOPARITY, TWOSTOPBITS},    {"7M1", "7M1", 7, MARKPARITY, ONESTOPBIT},
    {"7s2", "7S2", 7, SPACEPARITY, TWOSTOPBITS}, {"5E2", "5E2", 5, EVENPARITY, TWOSTOPBITS},
    {"6o1", "6O1", 6, ODDPARITY, ONESTOPBIT},    {"8N", "8N1", 8, NOPARITY, ONESTOPBIT},
};

LineSettings LineAt(const Frame& frame) {
  return {.portName = "COM1", .baudRate = 9600, .frame = frame};
}

TEST(FrameGrammar, EachFrameReachesTheDcbAsNamed) {
  for (const FrameDcb& c : kFrames) {
    SCOPED_TRACE(c.code);
    const auto parsed = ParseFrame(c.code);
    ASSERT_TRUE(std::holds_alternative<Frame>(parsed)) << std::get<SettingRefusal>(parsed).text;
    const Frame& frame = std::get<Frame>(parsed);
    EXPECT_EQ(FrameName(frame), c.name);
    FakeSerialApi api;
    const PortWrite write = WriteToPort(LineAt(frame), "x", api);
    EXPECT_EQ(write.failedCall, SerialCall::None) << write.error.text;
    const DCB& dcb = api.Find(Op::SetCommState)->dcb;
    EXPECT_EQ(dcb.ByteSize, c.byteSize);
    EXPECT_EQ(dcb.Parity, c.parity);
    EXPECT_EQ(dcb.StopBits, c.stopBits);
  }
}

TEST(FrameGrammar, RefusesAnythingElseWithTheReason) {
  const std::pair<const char*, const char*> refused[] = {
      {"", "give data bits 5 to 8"},
      {"8", "give data bits 5 to 8"},
      {"8N1 ", "give data bits 5 to 8"},
      {"9N1", "the data bits are 5 to 8"},
      {"4N1", "the data bits are 5 to 8"},
      {"N81", "the data bits are 5 to 8"},
      {"8X9", "the parity is N, O, E, M or S"},
      {"8N3", "the stop bits are 1 or 2"},
      {"8N0", "the stop bits are 1 or 2"},
  };
  for (const auto& [code, why] : refused) {
    const auto parsed = ParseFrame(code);
    ASSERT_TRUE(std::holds_alternative<SettingRefusal>(parsed)) << code;
    const std::string& text = std::get<SettingRefusal>(parsed).text;
    EXPECT_EQ(text.find("\"" + std::string(code) + "\" is no frame: "), 0u) << text;
    EXPECT_NE(text.find(why), std::string::npos) << text;
  }
}

// A port as a driver that keeps 8N1 whatever it is asked leaves it.
FakeSerialApi KeepingEightNOne(bool carriesFrames) {
  FakeSerialApi api;
  api.reportedState.ByteSize = 8;
  api.reportedState.Parity = NOPARITY;
  api.reportedState.StopBits = ONESTOPBIT;
  api.keepsFrame = true;
  api.carriesFrames = carriesFrames;
  return api;
}

// As a rate a driver did not take: the tick fails with what the driver set, before any write.
TEST(FrameReadBack, AFrameALineWithAWireKeptFailsWithWhatTheDriverSet) {
  FakeSerialApi api = KeepingEightNOne(true);
  const PortWrite write =
      WriteToPort(LineAt({.dataBits = 7, .parity = EVENPARITY, .stopBits = 1}), "x", api);
  EXPECT_EQ(write.failedCall, SerialCall::SetCommState);
  EXPECT_EQ(write.error.kind, FailureKind::InvalidSetting);
  EXPECT_EQ(write.error.text, "7E1 (the driver set 8N1)");
  EXPECT_EQ(ClassifyFailure(write.failedCall, write.error.kind), TickResult::SettingsRefused);
  EXPECT_EQ(api.Find(Op::WriteFile), nullptr);
  EXPECT_EQ(api.Ops().back(), Op::CloseHandle);

  // A frame the driver took is no failure.
  FakeSerialApi eightNOne = KeepingEightNOne(true);
  EXPECT_EQ(WriteToPort(LineAt({}), "x", eightNOne).failedCall, SerialCall::None);
}

// A pseudo-terminal carries bytes, not frames: the frame stands as asked, said once.
TEST(FrameReadBack, APortWithoutAWireTakesTheFrameAsAskedAndSaysSoOnce) {
  FakeSerialApi api = KeepingEightNOne(false);
  SenderPort port(api);
  LineValues values = ValuesFor("COM1");
  values.line.frame = {.dataBits = 7, .parity = EVENPARITY, .stopBits = 1};
  SenderState state{.sending = true, .buffer = {}};
  const TickOutcome first = RunTick(values, state, port);
  EXPECT_EQ(first.result, TickResult::Sent) << first.error.text;
  EXPECT_EQ(FrameName(first.line), "7E1");
  EXPECT_NE(first.note.find("carries bytes, not frames (it keeps 8N1); 7E1 stands as asked"),
            std::string::npos)
      << first.note;
  const TickOutcome second = RunTick(values, state, port);
  EXPECT_EQ(second.result, TickResult::Sent);
  EXPECT_EQ(second.note, "");
}

// Time on the wire comes from the whole frame: start bit, data, parity, stop bits.
TEST(WireTime, CountsEveryBitOfTheFrame) {
  const auto at = [](const char* code) {
    return WireTime(LineAt(std::get<Frame>(ParseFrame(code))), 960);
  };
  EXPECT_EQ(at("8N1"), std::chrono::milliseconds(1000));
  EXPECT_EQ(at("8N2"), std::chrono::milliseconds(1100));
  EXPECT_EQ(at("7M2"), std::chrono::milliseconds(1100));
  EXPECT_EQ(at("5N1"), std::chrono::milliseconds(700));
  // Rounded up: 1 byte of 8N1 at 9600 baud is 1041.67 us.
  EXPECT_EQ(WireTime(LineAt({}), 1), std::chrono::microseconds(1042));
  EXPECT_EQ(serial::WireTime({}, 9600, 1), std::chrono::nanoseconds(1041667));
}

}  // namespace
}  // namespace brannoc
