/*
 * Checks how WriteToPort takes one message through a serial port: open, read the state, set it,
 * read it back, set time-outs and queues, write, flush and close. FakeSerialApi stands in for the
 * system, records each call with its arguments and can be told to fail one of them or to take only
 * part of a write. The tests compare the recorded order and arguments, and the PortWrite that
 * comes back. Most open a port on a fake of their own, so no state passes between them; the last
 * table checks only the computed write time-out.
 */
#include "transmit/port_output.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/serial/serial_fake.h"
#include "transmit/messages.h"

namespace brannoc {
namespace {

using namespace serial;
using Op = FakeSerialApi::Op;

// Each test names only what it cares about; the rest is 9600 baud, 8N1 on COM1.
LineSettings Line(const char* port = "COM1", std::int32_t baud = 9600, std::int32_t dataBits = 8,
                  BYTE parity = NOPARITY) {
  return {.portName = port,
          .baudRate = baud,
          .frame = {.dataBits = dataBits, .parity = parity, .stopBits = 1}};
}

// A DCB as a driver might report it, with every field holding something recognisable.
DCB ReportedState(DWORD flags) {
  // The values differ from what the tests ask for, so a field that was overwritten or left unset
  // by mistake shows in a comparison.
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
  const PortWrite result = WriteToPort(Line("COM3"), "hello", api);

  EXPECT_EQ(result.failedCall, SerialCall::None);
  EXPECT_EQ(result.written, 5u);
  // The second GetCommState comes straight after SetCommState, because a driver may keep another
  // frame than the one it was asked for.
  EXPECT_EQ(api.Ops(), (std::vector<Op>{Op::CreateFileA, Op::GetCommState, Op::SetCommState,
                                        Op::GetCommState, Op::SetCommTimeouts, Op::SetupComm,
                                        Op::WriteFile, Op::FlushFileBuffers, Op::CloseHandle}));
  const auto& open = api.calls.front();
  EXPECT_EQ(open.fileName, "COM3");
  EXPECT_EQ(open.desiredAccess, GENERIC_READ | GENERIC_WRITE);
  // Share mode 0 opens the port for this process alone, and flags of 0 make the calls on it
  // synchronous.
  EXPECT_EQ(open.shareMode, 0u);
  EXPECT_FALSE(open.securityAttributes);
  EXPECT_EQ(open.creationDisposition, OPEN_EXISTING);
  EXPECT_EQ(open.flagsAndAttributes, 0u);
  EXPECT_EQ(open.templateFile, 0);
  // Starts at 1 because call 0 is the open that yields the handle; the later calls must all use
  // that one.
  for (std::size_t i = 1; i < api.calls.size(); ++i) EXPECT_EQ(api.calls[i].handle, api.handle);

  const auto* timeouts = api.Find(Op::SetCommTimeouts);
  EXPECT_EQ(timeouts->timeouts.ReadIntervalTimeout, 0u);
  EXPECT_EQ(timeouts->timeouts.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(timeouts->timeouts.ReadTotalTimeoutConstant, 5000u);
  // 5 bytes of 10 bits at 9600 baud are 5.21 ms on the wire: twice that, rounded up, plus 1 s.
  EXPECT_EQ(timeouts->timeouts.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(timeouts->timeouts.WriteTotalTimeoutConstant, 1011u);
  const auto* queues = api.Find(Op::SetupComm);
  EXPECT_EQ(queues->inQueue, 1024u);
  EXPECT_EQ(queues->outQueue, 256u);
  const auto* write = api.Find(Op::WriteFile);
  EXPECT_EQ(write->bytes, "hello");
  // Without an overlapped structure, WriteFile needs a place for the number of bytes written.
  EXPECT_TRUE(write->bytesWrittenGiven);
  EXPECT_FALSE(write->overlapped);
}

// The length counts, not a terminator: "a", NUL, "b", NUL arrives as four bytes. An empty message
// still reaches WriteFile, with no bytes.
TEST(PortOutput, WritesTheWholeMessageNulsIncludedAndEmptyMessagesToo) {
  for (const std::string& message : {std::string("a\0b\0", 4), std::string()}) {
    FakeSerialApi api;
    WriteToPort(Line(), message, api);
    ASSERT_NE(api.Find(Op::WriteFile), nullptr);
    EXPECT_EQ(api.Find(Op::WriteFile)->bytes, message);
  }
}

// The flags word of the DCB as the driver reports it and as it must be written back.
struct DcbCase {
  DWORD flagsRead;
  DWORD flagsWritten;
};

class LineSettingsFlags : public ::testing::TestWithParam<DcbCase> {};

// The result equals (read & 0xFFFF8C00) | 0x1093. For 0xA5A50C00 the mask keeps everything, and
// the fixed bits make it 0xA5A51C93; for 0x00006300 the mask leaves 0, so 0x1093 is written.
TEST_P(LineSettingsFlags, LowByteIs0x93RtsOnAndUnownedBitsKept) {
  FakeSerialApi api;
  api.reportedState = ReportedState(GetParam().flagsRead);
  WriteToPort(Line(), "x", api);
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
  // The rate goes through as its 32 bits, so -300 arrives as 4294966996.
  WriteToPort(Line("COM1", -300, 7, EVENPARITY), "x", api);
  const DCB& sent = api.Find(Op::SetCommState)->dcb;
  DCB expected = ReportedState(0);
  expected.BaudRate = static_cast<DWORD>(-300);  // the 32 bits as converted, no range check
  expected.Flags = 0x1093;
  expected.ByteSize = 7;
  expected.Parity = EVENPARITY;
  expected.StopBits = ONESTOPBIT;
  // Compares the whole structure, reserved words included, so only the five fields set above may
  // differ from what the driver reported.
  EXPECT_EQ(std::memcmp(&sent, &expected, sizeof(DCB)), 0);
  EXPECT_EQ(DcbField(sent, dcb_bit::fParity), 1u);  // parity checking on even with no parity
}

// The call that is made to fail and the full list of calls expected, the failing one included.
struct FailureCase {
  Op failing;
  std::vector<Op> ops;
};

class PortOutputFailure : public ::testing::TestWithParam<FailureCase> {};

// A failing open leaves no handle, so nothing is closed; after a successful open the list ends
// with exactly one CloseHandle.
TEST_P(PortOutputFailure, StopsAtTheFailingCallClosingThePortOnceIfItWasOpened) {
  FakeSerialApi api;
  api.failing = {{GetParam().failing, {FailureKind::Other, ERROR_GEN_FAILURE, "broken", {}}}};
  const PortWrite result = WriteToPort(Line(), "x", api);
  EXPECT_EQ(api.Ops(), GetParam().ops);
  // A failure of these two calls is passed over: the write goes ahead and the result names no
  // failed call.
  const bool relied =
      GetParam().failing != Op::SetCommTimeouts && GetParam().failing != Op::SetupComm;
  EXPECT_EQ(result.failedCall != SerialCall::None, relied);
  if (relied) {
    EXPECT_EQ(result.error.text, "broken");
  }
}

// The frame is read back after it is set (the second GetCommState).
constexpr Op kOpened[] = {Op::CreateFileA,     Op::GetCommState, Op::SetCommState, Op::GetCommState,
                          Op::SetCommTimeouts, Op::SetupComm,    Op::WriteFile};

// Takes the first calls of the usual order and adds what must follow. Opened(2, {CloseHandle}) is
// CreateFileA, GetCommState, CloseHandle.
std::vector<Op> Opened(std::size_t calls, std::vector<Op> then) {
  std::vector<Op> ops(kOpened, kOpened + calls);
  ops.insert(ops.end(), then.begin(), then.end());
  return ops;
}

// With a count of 7 the list runs up to and including WriteFile. Only the write and the flush lead
// to PurgeComm, since before them nothing has been queued.
INSTANTIATE_TEST_SUITE_P(
    Table, PortOutputFailure,
    ::testing::Values(
        FailureCase{Op::CreateFileA, {Op::CreateFileA}},
        FailureCase{Op::GetCommState, Opened(2, {Op::CloseHandle})},
        FailureCase{Op::SetCommState, Opened(3, {Op::CloseHandle})},
        // time-outs and queue sizes are asked for but not relied on
        FailureCase{Op::SetCommTimeouts, Opened(7, {Op::FlushFileBuffers, Op::CloseHandle})},
        FailureCase{Op::SetupComm, Opened(7, {Op::FlushFileBuffers, Op::CloseHandle})},
        // what a failed or timed-out write left queued is discarded before the close
        FailureCase{Op::WriteFile, Opened(7, {Op::PurgeComm, Op::CloseHandle})},
        FailureCase{Op::FlushFileBuffers,
                    Opened(7, {Op::FlushFileBuffers, Op::PurgeComm, Op::CloseHandle})}));

// The port takes 40 of 116 bytes. The short count is reported as a time-out of WriteFile, with the
// 40 kept in the result, and only the transmit side is purged.
TEST(PortOutput, WriteTimeOutDiscardsTheRestAndReportsTheCount) {
  FakeSerialApi api;
  api.writeTakes = 40;
  const PortWrite result = WriteToPort(Line(), std::string(116, 'x'), api);
  EXPECT_EQ(result.failedCall, SerialCall::WriteFile);
  EXPECT_EQ(result.error.kind, FailureKind::TimedOut);
  EXPECT_EQ(result.error.code, ERROR_TIMEOUT);
  EXPECT_EQ(result.written, 40u);
  EXPECT_EQ(api.Find(Op::PurgeComm)->purgeFlags, PURGE_TXCLEAR);
  EXPECT_EQ(api.Ops().back(), Op::CloseHandle);
}

// The token is aborted before the call, yet the port is still opened. The abort takes effect
// before the state is read, and the handle is closed all the same.
TEST(PortOutput, AnAbortedTokenClosesThePortWithoutWriting) {
  FakeSerialApi api;
  WriteAbort abort;
  abort.Abort();
  const PortWrite result = WriteToPort(Line(), "x", api, &abort);
  EXPECT_EQ(result.error.kind, FailureKind::Aborted);
  EXPECT_EQ(result.error.code, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(api.Ops(), (std::vector<Op>{Op::CreateFileA, Op::CloseHandle}));
}

// Line settings and message length, with the write time-out in milliseconds that they must give.
struct BoundCase {
  std::int32_t baud;
  std::int32_t dataBits;
  BYTE parity;
  std::size_t bytes;
  DWORD constantMs;
};

class WriteBound : public ::testing::TestWithParam<BoundCase> {};

// Twice the time on the wire (start bit, data bits, parity bit, one stop bit a byte), plus 1 s.
TEST_P(WriteBound, IsTwiceTheTimeOnTheWirePlusOneSecond) {
  const BoundCase& c = GetParam();
  // 116 bytes of 10 bits at 9600 baud take 120.83 ms; twice that is 241.67, rounded up to 242, and
  // with the added second 1242.
  const COMMTIMEOUTS timeouts = WriteTimeouts(Line("COM1", c.baud, c.dataBits, c.parity), c.bytes);
  EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, c.constantMs);
  EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 5000u);
}

// 7E1 gives the same bound as 8N1 because the parity bit takes the place of the eighth data bit.
// With no bytes, or at a rate of 0, only the added second is left.
INSTANTIATE_TEST_SUITE_P(
    Table, WriteBound,
    ::testing::Values(BoundCase{9600, 8, NOPARITY, 116, 1242},   // 120.8 ms on the wire
                      BoundCase{300, 8, NOPARITY, 1023, 69200},  // 34.1 s
                      BoundCase{300, 7, EVENPARITY, 1023, 69200},
                      BoundCase{300, 7, NOPARITY, 1023, 62380},  // 9 bits a byte
                      BoundCase{115200, 8, NOPARITY, 0, 1000},   // an empty message
                      BoundCase{0, 8, NOPARITY, 116, 1000}));    // refused before the write

}  // namespace
}  // namespace brannoc
