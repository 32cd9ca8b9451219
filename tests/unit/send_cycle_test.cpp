/*
 * Runs SendCycle against a fake serial API that records the calls made to it, with a stub
 * supplying the texts the window would give. Each test follows a tick from those texts through
 * conversion to the DCB and the bytes written, or shows that it stopped before the port was
 * touched. The switch, the output buffer and its length are globals, so the fixture sets them anew
 * around each test. Two tables carry the line settings and the conversion errors.
 */
#include "transmit/send_cycle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/serial/serial_fake.h"
#include "platform/sysutils.h"

namespace brannoc {
namespace {

using namespace serial;
using Op = FakeSerialApi::Op;

// The window's texts; records which settings a tick read and in what order.
struct Settings : SendSettings {
  std::string port = "1", baud = "9600", frame = "8N1", file;
  int format = Dravel;
  mutable std::vector<std::string> reads;

  std::string PortText() const override { return Read("port", port); }
  std::string BaudText() const override { return Read("baud", baud); }
  std::string FrameText() const override { return Read("frame", frame); }
  int FormatIndex() const override {
    reads.push_back("format");
    return format;
  }
  std::string FileName() const override { return Read("file", file); }

 private:
  std::string Read(const char* what, const std::string& value) const {
    reads.push_back(what);
    return value;
  }
};

class SendCycleTest : public ::testing::Test {
 protected:
  FakeSerialApi api;
  Settings settings;

  // The globals outlive the fixture, so a message left by one test would otherwise be seen by the
  // next. The switch has to be on, or a tick returns before it reads a setting.
  void SetUp() override {
    SendEnabled = true;
    std::memset(OutputBuffer, 0, sizeof OutputBuffer);
    OutputLength = 0;
  }
  void TearDown() override { SendEnabled = false; }

  // Runs one tick and gives the text of its conversion error, or "(none)" when the tick ends
  // normally. Other exceptions pass through and fail the test.
  std::string ConversionError() {
    try {
      SendCycle(settings, api);
    } catch (const EConvertError& e) {
      return e.Message();
    }
    return "(none)";
  }
};

TEST_F(SendCycleTest, SwitchOffReadsAndDoesNothing) {
  SendEnabled = false;
  // The baud and frame texts would both throw if converted, so a quiet tick shows that the switch
  // is tested first.
  settings.baud = "bad";
  settings.frame = "";
  settings.port = "";
  EXPECT_NO_THROW(SendCycle(settings, api));
  EXPECT_TRUE(settings.reads.empty());
  EXPECT_TRUE(api.calls.empty());
}

TEST_F(SendCycleTest, ReadsSettingsInOrderThenBuildsAndWrites) {
  settings.format = Special;
  settings.file = "/nonexistent/brannoc-file";
  SendCycle(settings, api);
  EXPECT_EQ(settings.reads, (std::vector<std::string>{"port", "baud", "frame", "format", "file"}));
  EXPECT_TRUE(api.calls.empty());  // the file could not be opened: the port stays untouched

  // The first tick recorded no calls, so those found below all belong to this one.
  settings.format = Vesk;
  SendCycle(settings, api);
  ASSERT_EQ(api.Ops().back(), Op::CloseHandle);
  EXPECT_EQ(api.Find(Op::CreateFileA)->fileName, "COM1");
  EXPECT_EQ(api.Find(Op::SetCommState)->dcb.BaudRate, 9600u);
  EXPECT_EQ(api.Find(Op::WriteFile)->bytes.size(), 127u);
}

struct LineCase {
  const char* port;
  const char* baud;
  const char* frame;
  const char* portName;
  DWORD baudRate;
  BYTE byteSize;
  BYTE parity;
};

class SendCycleLine : public SendCycleTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(SendCycleLine, DerivesPortBaudBitsAndParity) {
  const LineCase& c = GetParam();
  settings.port = c.port;
  settings.baud = c.baud;
  settings.frame = c.frame;
  SendCycle(settings, api);
  EXPECT_EQ(api.Find(Op::CreateFileA)->fileName, c.portName);
  const auto* set = api.Find(Op::SetCommState);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->dcb.BaudRate, c.baudRate);
  EXPECT_EQ(set->dcb.ByteSize, c.byteSize);
  EXPECT_EQ(set->dcb.Parity, c.parity);
  EXPECT_EQ(set->dcb.StopBits, ONESTOPBIT);
}

// The port takes one character of a plain text: "12" gives COM1 and "" gives COM. The frame's
// first character is the byte size and its second the parity, matched in upper case, so "7o1" has
// none. The third has no effect: "8N2" still sets one stop bit. A baud of -300 reaches the DCB as
// 4294966996, which is 2^32 - 300.
INSTANTIATE_TEST_SUITE_P(
    Table, SendCycleLine,
    ::testing::Values(LineCase{"1", "9600", "8N1", "COM1", 9600, 8, NOPARITY},
                      LineCase{"2", "19200", "7E1", "COM2", 19200, 7, EVENPARITY},
                      LineCase{"3", "300", "7O1", "COM3", 300, 7, ODDPARITY},
                      LineCase{"4", "1200", "7N1", "COM4", 1200, 7, NOPARITY},
                      LineCase{"12", " 9600", "7o1", "COM1", 9600, 7, NOPARITY},
                      LineCase{"", "$2580", "8", "COM", 9600, 8, NOPARITY},
                      LineCase{"x", "0x2580", "8N2", "COMx", 9600, 8, NOPARITY},
                      LineCase{"1", "-300", "0E", "COM1", static_cast<DWORD>(-300), 0,
                               EVENPARITY}));

struct ErrorCase {
  const char* baud;
  const char* frame;
  const char* message;
};

class SendCycleError : public SendCycleTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(SendCycleError, ReportsTheFirstBadTextAndTouchesNothing) {
  ASSERT_TRUE(FillOutputBuffer(Zobrin, {}));
  settings.baud = GetParam().baud;
  settings.frame = GetParam().frame;
  // Special is the format that asks for a file name, so the absence of a "file" read shows that
  // the tick stopped at the conversion.
  settings.format = Special;
  settings.file = "/nonexistent/never-opened";
  EXPECT_EQ(ConversionError(), GetParam().message);
  EXPECT_TRUE(api.calls.empty());
  EXPECT_EQ(OutputLength, 91u);  // the previous tick's message stays
  for (const auto& read : settings.reads) EXPECT_NE(read, "file");
}

// Only the frame's first character is converted, so "N81" is refused as 'N'. In the last row both
// texts are bad and the baud is named, because it is converted first.
INSTANTIATE_TEST_SUITE_P(
    Table, SendCycleError,
    ::testing::Values(ErrorCase{"abc", "8N1", "'abc' is not a valid integer value"},
                      ErrorCase{"", "8N1", "'' is not a valid integer value"},
                      ErrorCase{"9600 ", "8N1", "'9600 ' is not a valid integer value"},
                      ErrorCase{"9600", "", "'' is not a valid integer value"},
                      ErrorCase{"9600", "N81", "'N' is not a valid integer value"},
                      ErrorCase{"abc", "N81", "'abc' is not a valid integer value"}));

TEST_F(SendCycleTest, EveryTickRetriesUntilTheTextIsCorrected) {
  // The text ends in two letters O, not zeros. A failed conversion leaves the switch on, so the
  // corrected text is sent without arming it again.
  settings.baud = "96OO";
  EXPECT_NE(ConversionError(), "(none)");
  EXPECT_NE(ConversionError(), "(none)");
  settings.baud = "9600";
  EXPECT_EQ(ConversionError(), "(none)");
  EXPECT_NE(api.Find(Op::WriteFile), nullptr);
}

}  // namespace
}  // namespace brannoc
