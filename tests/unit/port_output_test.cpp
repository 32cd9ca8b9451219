#include "transmit/port_output.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/serial/serial_fake.h"
#include "transmit/messages.h"

namespace brannoc {
namespace {

using namespace serial;
using Op = FakeSerialApi::Op;

void SetMessage(const std::string& bytes) {
  std::memcpy(OutputBuffer, bytes.data(), bytes.size());
  OutputBuffer[bytes.size()] = '\0';
  OutputLength = bytes.size();
}

// A DCB as a driver might report it, with every field holding something recognisable.
DCB ReportedState(DWORD flags) {
  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = 110;
  dcb.Flags = flags;
  dcb.wReserved = 0x1234;
  dcb.XonLim = 2048;
  dcb.XoffLim = 512;
  dcb.ByteSize = 6;
  dcb.Parity = MARKPARITY;
  dcb.StopBits = TWOSTOPBITS;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  dcb.ErrorChar = '?';
  dcb.EofChar = 0x1A;
  dcb.EvtChar = '!';
  dcb.wReserved1 = 0xBEEF;
  return dcb;
}

TEST(PortOutput, OpensConfiguresWritesAndClosesInOrder) {
  FakeSerialApi api;
  SetMessage("hello");
  WriteToPort("COM3", 9600, 8, NOPARITY, api);

  EXPECT_EQ(api.Ops(),
            (std::vector<Op>{Op::CreateFileA, Op::GetCommState, Op::SetCommState,
                             Op::SetCommTimeouts, Op::SetupComm, Op::WriteFile, Op::CloseHandle}));
  const auto& open = api.calls.front();
  EXPECT_EQ(open.fileName, "COM3");
  EXPECT_EQ(open.desiredAccess, GENERIC_READ | GENERIC_WRITE);
  EXPECT_EQ(open.shareMode, 0u);
  EXPECT_FALSE(open.securityAttributes);
  EXPECT_EQ(open.creationDisposition, OPEN_EXISTING);
  EXPECT_EQ(open.flagsAndAttributes, 0u);
  EXPECT_EQ(open.templateFile, 0);
  for (std::size_t i = 1; i < api.calls.size(); ++i) EXPECT_EQ(api.calls[i].handle, api.handle);

  const auto* timeouts = api.Find(Op::SetCommTimeouts);
  EXPECT_EQ(timeouts->timeouts.ReadIntervalTimeout, 0u);
  EXPECT_EQ(timeouts->timeouts.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(timeouts->timeouts.ReadTotalTimeoutConstant, 5000u);
  EXPECT_EQ(timeouts->timeouts.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(timeouts->timeouts.WriteTotalTimeoutConstant, 0u);
  const auto* queues = api.Find(Op::SetupComm);
  EXPECT_EQ(queues->inQueue, 1024u);
  EXPECT_EQ(queues->outQueue, 256u);
  const auto* write = api.Find(Op::WriteFile);
  EXPECT_EQ(write->bytes, "hello");
  EXPECT_TRUE(write->bytesWrittenGiven);
  EXPECT_FALSE(write->overlapped);
}

TEST(PortOutput, WritesTheWholeMessageNulsIncludedAndEmptyMessagesToo) {
  for (const std::string& message : {std::string("a\0b\0", 4), std::string()}) {
    FakeSerialApi api;
    SetMessage(message);
    WriteToPort("COM1", 9600, 8, NOPARITY, api);
    ASSERT_NE(api.Find(Op::WriteFile), nullptr);
    EXPECT_EQ(api.Find(Op::WriteFile)->bytes, message);
  }
}

struct DcbCase {
  DWORD flagsRead;
  DWORD flagsWritten;
};

class LineSettingsFlags : public ::testing::TestWithParam<DcbCase> {};

TEST_P(LineSettingsFlags, LowByteIs0x93RtsOnAndUnownedBitsKept) {
  FakeSerialApi api;
  api.reportedState = ReportedState(GetParam().flagsRead);
  WriteToPort("COM1", 9600, 8, NOPARITY, api);
  ASSERT_NE(api.Find(Op::SetCommState), nullptr);
  EXPECT_EQ(api.Find(Op::SetCommState)->dcb.Flags, GetParam().flagsWritten);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LineSettingsFlags,
    ::testing::Values(DcbCase{0x00000000u, 0x00001093u},  // nothing set
                      DcbCase{0xFFFFFFFFu, 0xFFFF9C93u},  // bits 10, 11, 15 to 31 kept
                      DcbCase{0x0000006Cu,
                              0x00001093u},  // CTS/DSR flow, DSR sense, DTR handshake off
                      DcbCase{0x00006300u, 0x00001093u},  // XON/XOFF, RTS toggle, abort off
                      DcbCase{0xA5A50C00u, 0xA5A51C93u}));

TEST(LineSettings, SetsRateBitsParityAndOneStopBitKeepingEveryOtherField) {
  FakeSerialApi api;
  api.reportedState = ReportedState(0);
  WriteToPort("COM1", -300, 7, EVENPARITY, api);
  const DCB& sent = api.Find(Op::SetCommState)->dcb;
  DCB expected = ReportedState(0);
  expected.BaudRate = static_cast<DWORD>(-300);  // the 32 bits as converted, no range check
  expected.Flags = 0x1093;
  expected.ByteSize = 7;
  expected.Parity = EVENPARITY;
  expected.StopBits = ONESTOPBIT;
  EXPECT_EQ(std::memcmp(&sent, &expected, sizeof(DCB)), 0);
  EXPECT_EQ(DcbField(sent, dcb_bit::fParity), 1u);  // parity checking on even with no parity
}

struct FailureCase {
  Op failing;
  std::vector<Op> ops;
};

class PortOutputFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(PortOutputFailure, EndsQuietlyClosingThePortOnceIfItWasOpened) {
  FakeSerialApi api;
  api.failing = {GetParam().failing};
  SetMessage("x");
  WriteToPort("COM1", 9600, 8, NOPARITY, api);
  EXPECT_EQ(api.Ops(), GetParam().ops);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PortOutputFailure,
    ::testing::Values(
        FailureCase{Op::CreateFileA, {Op::CreateFileA}},
        FailureCase{Op::GetCommState, {Op::CreateFileA, Op::GetCommState, Op::CloseHandle}},
        FailureCase{Op::SetCommState,
                    {Op::CreateFileA, Op::GetCommState, Op::SetCommState, Op::CloseHandle}},
        // time-outs and queue sizes are asked for but not relied on
        FailureCase{Op::SetCommTimeouts,
                    {Op::CreateFileA, Op::GetCommState, Op::SetCommState, Op::SetCommTimeouts,
                     Op::SetupComm, Op::WriteFile, Op::CloseHandle}},
        FailureCase{Op::SetupComm,
                    {Op::CreateFileA, Op::GetCommState, Op::SetCommState, Op::SetCommTimeouts,
                     Op::SetupComm, Op::WriteFile, Op::CloseHandle}},
        FailureCase{Op::WriteFile,
                    {Op::CreateFileA, Op::GetCommState, Op::SetCommState, Op::SetCommTimeouts,
                     Op::SetupComm, Op::WriteFile, Op::CloseHandle}}));

}  // namespace
}  // namespace brannoc
