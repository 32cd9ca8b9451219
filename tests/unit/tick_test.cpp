/*
 * Runs RunTick against a recording fake serial API, with stub settings and a sender state owned by
 * the test. A tick reads the settings, converts them, puts its message in the state's buffer and
 * writes it to the port. A text that cannot be converted leaves as an exception, while an
 * unreadable file or a failing port comes back in the TickOutcome, which Describe puts into words.
 * The tests check the recorded reads and calls, the buffer, and the outcome with its wording.
 */
#include "transmit/tick.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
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
  // Mutable because the getters are const and still have to log each read.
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
  // Lasts through all the ticks of one test, so a later tick meets the buffer an earlier one left.
  // Each test starts with an empty one.
  SenderState state{.sending = true, .buffer = {}};

  TickOutcome Tick() { return RunTick(settings, state, api); }

  // Turns the exception of a bad text into a string to compare. The outcome is dropped, so
  // "(none)" says only that the conversions passed, not that the message was sent.
  std::string ConversionError() {
    try {
      Tick();
    } catch (const EConvertError& e) {
      return e.Message();
    }
    return "(none)";
  }
};

TEST_F(SendCycleTest, SwitchOffReadsAndDoesNothing) {
  state.sending = false;
  // Each of these texts would make a running tick throw, so the NotSending result also shows that
  // the switch is looked at before they are.
  settings.baud = "bad";
  settings.frame = "";
  settings.port = "";
  EXPECT_EQ(Tick().result, TickResult::NotSending);
  EXPECT_TRUE(settings.reads.empty());
  EXPECT_TRUE(api.calls.empty());
}

TEST_F(SendCycleTest, ReadsSettingsInOrderThenBuildsAndWrites) {
  settings.format = Special;
  settings.file = "/nonexistent/brannoc-file";
  Tick();
  EXPECT_EQ(settings.reads, (std::vector<std::string>{"port", "baud", "frame", "format", "file"}));
  EXPECT_TRUE(api.calls.empty());  // the file could not be opened: the port stays untouched

  // Vesk needs no file, so the same settings now reach the port, and the calls found below are
  // this tick's alone.
  settings.format = Vesk;
  Tick();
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
  Tick();
  EXPECT_EQ(api.Find(Op::CreateFileA)->fileName, c.portName);
  const auto* set = api.Find(Op::SetCommState);
  // Ends the test if the port was never set up, before the pointer is used.
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->dcb.BaudRate, c.baudRate);
  EXPECT_EQ(set->dcb.ByteSize, c.byteSize);
  EXPECT_EQ(set->dcb.Parity, c.parity);
  EXPECT_EQ(set->dcb.StopBits, ONESTOPBIT);
}

// A plain port text is cut to one character after COM, so "12" gives COM1, but "/dev/ttyUSB0" is
// passed on whole. Baud texts may have leading spaces or a hexadecimal prefix: "$2580" and
// "0x2580" are both 9600. A frame of just "8" has no parity character and gets NOPARITY.
INSTANTIATE_TEST_SUITE_P(
    Table, SendCycleLine,
    ::testing::Values(LineCase{"1", "9600", "8N1", "COM1", 9600, 8, NOPARITY},
                      LineCase{"2", "19200", "7E1", "COM2", 19200, 7, EVENPARITY},
                      LineCase{"3", "300", "7O1", "COM3", 300, 7, ODDPARITY},
                      LineCase{"4", "1200", "7N1", "COM4", 1200, 7, NOPARITY},
                      LineCase{"12", " 9600", "7o1", "COM1", 9600, 7, NOPARITY},
                      LineCase{"", "$2580", "8", "COM", 9600, 8, NOPARITY},
                      LineCase{"x", "0x2580", "8N2", "COMx", 9600, 8, NOPARITY},
                      // a device path names the device itself
                      LineCase{"/dev/ttyUSB0", "9600", "8N1", "/dev/ttyUSB0", 9600, 8, NOPARITY},
                      LineCase{"1", "-300", "0E", "COM1", static_cast<DWORD>(-300), 0,
                               EVENPARITY}));

struct ErrorCase {
  const char* baud;
  const char* frame;
  const char* message;
};

class SendCycleError : public SendCycleTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(SendCycleError, ReportsTheFirstBadTextAndTouchesNothing) {
  // Stands in for an earlier tick: puts a 91-byte message in the buffer, whose length is checked
  // again after the error.
  FillMessage(state.buffer, Zobrin, {});
  settings.baud = GetParam().baud;
  settings.frame = GetParam().frame;
  // With Special a tick that got past the conversions would go on to ask for the file name, and
  // the last check would catch it.
  settings.format = Special;
  settings.file = "/nonexistent/never-opened";
  EXPECT_EQ(ConversionError(), GetParam().message);
  EXPECT_TRUE(api.calls.empty());
  EXPECT_EQ(state.buffer.Message().size(), 91u);  // the previous tick's message stays
  for (const auto& read : settings.reads) EXPECT_NE(read, "file");
}

// Trailing spaces are refused, so "9600 " fails although " 9600" is accepted. The rows with a bad
// frame expect only its first character in the quotes, or nothing when the frame is empty.
INSTANTIATE_TEST_SUITE_P(
    Table, SendCycleError,
    ::testing::Values(ErrorCase{"abc", "8N1", "'abc' is not a valid integer value"},
                      ErrorCase{"", "8N1", "'' is not a valid integer value"},
                      ErrorCase{"9600 ", "8N1", "'9600 ' is not a valid integer value"},
                      ErrorCase{"9600", "", "'' is not a valid integer value"},
                      ErrorCase{"9600", "N81", "'N' is not a valid integer value"},
                      ErrorCase{"abc", "N81", "'abc' is not a valid integer value"}));

TEST_F(SendCycleTest, EveryTickRetriesUntilTheTextIsCorrected) {
  settings.baud = "96OO";
  EXPECT_NE(ConversionError(), "(none)");
  // The second tick fails like the first: an error neither switches sending off nor is remembered.
  EXPECT_NE(ConversionError(), "(none)");
  settings.baud = "9600";
  EXPECT_EQ(ConversionError(), "(none)");
  EXPECT_NE(api.Find(Op::WriteFile), nullptr);
}

TEST_F(SendCycleTest, SentOutcomeCarriesTheAppliedSettingsAndCounts) {
  settings.port = "/dev/ttyUSB7";
  settings.baud = "19200";
  settings.frame = "7E1";
  settings.format = Vesk;
  const TickOutcome outcome = Tick();
  EXPECT_EQ(outcome.result, TickResult::Sent);
  EXPECT_EQ(outcome.device, "/dev/ttyUSB7");
  EXPECT_EQ(outcome.line,
            (LineSettings{.portName = "/dev/ttyUSB7",
                          .baudRate = 19200,
                          .frame = {.dataBits = 7, .parity = EVENPARITY, .stopBits = 1}}));
  EXPECT_EQ(outcome.bytesTotal, 127u);
  EXPECT_EQ(outcome.bytesWritten, 127u);
  // A find from the end limited to position 0 can match only at the start. The duration that
  // follows is left out of both checks.
  EXPECT_EQ(Describe(outcome).rfind("sent 127 bytes to /dev/ttyUSB7, 19200 7E1, ", 0), 0u);
  EXPECT_TRUE(Describe(outcome).ends_with(" on the wire"));
}

TEST_F(SendCycleTest, UnreadableFileEndsTheTickKeepingTheBufferAndSaysWhy) {
  settings.format = Zobrin;
  // Leaves a 91-byte Zobrin message in the buffer, so the size checked below shows that the failed
  // tick did not overwrite it.
  Tick();
  settings.format = Special;
  settings.file = "/nonexistent/brannoc-file";
  // The first tick did reach the port; its calls have to go before an empty list can mean
  // anything.
  api.calls.clear();
  const TickOutcome outcome = Tick();
  EXPECT_EQ(outcome.result, TickResult::FileUnreadable);
  EXPECT_TRUE(api.calls.empty());
  EXPECT_EQ(state.buffer.Message().size(), 91u);
  EXPECT_EQ(Describe(outcome),
            "cannot read the file for \"Special\", /nonexistent/brannoc-file: No such file or "
            "directory");
}

// Each serial call that can fail, with the error a system gives, and what the tick makes of it.
struct OutcomeCase {
  // The one call the fake makes fail; the calls before it succeed, so the tick gets exactly that
  // far.
  Op failing;
  FailureKind kind;
  DWORD code;
  const char* text;
  TickResult result;
  const char* describe;
};

// Builds on the fixture above, so each row runs a complete tick with the default Dravel message of
// 116 bytes.
class TickOutcomeTable : public SendCycleTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(TickOutcomeTable, NamesTheFailingCallAndTheReason) {
  const OutcomeCase& c = GetParam();
  settings.port = "/dev/ttyUSB0";
  api.failing = {{c.failing, {c.kind, c.code, c.text, {}}}};
  const TickOutcome outcome = Tick();
  EXPECT_EQ(outcome.result, c.result);
  EXPECT_EQ(outcome.error.code, c.code);
  EXPECT_EQ(Describe(outcome), c.describe);
  // Holds for each row of the table, the abandoned write included.
  EXPECT_TRUE(IsFailure(outcome.result));
}

// The result depends on the call as well as the kind. Vanished at the open means there was no such
// device, but at the write it means the device was lost. In the stalled row the write took all 116
// bytes and the drain timed out, so the words speak of bytes that did not leave. A kind with no
// wording of its own names the call and quotes the system's text.
const OutcomeCase kOutcomeCases[] = {
    {Op::CreateFileA, FailureKind::NotFound, ERROR_FILE_NOT_FOUND, "No such file or directory",
     TickResult::NoSuchDevice, "/dev/ttyUSB0 does not exist"},
    {Op::CreateFileA, FailureKind::Vanished, ERROR_DEVICE_NOT_CONNECTED,
     "No such device or address", TickResult::NoSuchDevice, "/dev/ttyUSB0 has no device behind it"},
    {Op::CreateFileA, FailureKind::AccessDenied, ERROR_ACCESS_DENIED, "Permission denied",
     TickResult::PermissionDenied, "no permission on /dev/ttyUSB0 (Permission denied)"},
    {Op::CreateFileA, FailureKind::Busy, ERROR_SHARING_VIOLATION, "Resource busy",
     TickResult::PortBusy, "/dev/ttyUSB0 is held by another program"},
    {Op::GetCommState, FailureKind::NotSupported, ERROR_NOT_SUPPORTED,
     "Inappropriate ioctl for device", TickResult::NotASerialPort,
     "/dev/ttyUSB0 is not a serial port (Inappropriate ioctl for device)"},
    {Op::SetCommState, FailureKind::InvalidSetting, ERROR_INVALID_PARAMETER,
     "9600 baud (the driver set 0)", TickResult::SettingsRefused,
     "/dev/ttyUSB0 refused the line settings: 9600 baud (the driver set 0)"},
    {Op::WriteFile, FailureKind::Vanished, ERROR_IO_DEVICE, "Input/output error",
     TickResult::DeviceVanished, "/dev/ttyUSB0 vanished during the write: 0 of 116 bytes sent"},
    {Op::WriteFile, FailureKind::Aborted, ERROR_OPERATION_ABORTED, "ended", TickResult::Abandoned,
     "the write to /dev/ttyUSB0 was abandoned: 0 of 116 bytes sent"},
    {Op::FlushFileBuffers, FailureKind::TimedOut, ERROR_TIMEOUT, "the write time-out passed",
     TickResult::FarEndStalled,
     "the far end took 116 bytes but they did not leave /dev/ttyUSB0 in 0.0 s"},
    {Op::WriteFile, FailureKind::Other, ERROR_GEN_FAILURE + 1000, "odd", TickResult::PortFailed,
     "/dev/ttyUSB0: WriteFile failed (odd)"},
};

INSTANTIATE_TEST_SUITE_P(Table, TickOutcomeTable, ::testing::ValuesIn(kOutcomeCases));

TEST_F(SendCycleTest, FarEndThatStopsTakingBytesIsReportedWithTheCount) {
  // The fake accepts 40 of the 116 bytes and no failure is armed, so the short count alone has to
  // be recognised as a stall.
  api.writeTakes = 40;
  const TickOutcome outcome = Tick();
  EXPECT_EQ(outcome.result, TickResult::FarEndStalled);
  EXPECT_EQ(outcome.bytesWritten, 40u);
  EXPECT_EQ(outcome.bytesTotal, 116u);
  // The 40 compared characters end just after "0.0 ", which leaves the rest of the sentence open.
  EXPECT_EQ(Describe(outcome).substr(0, 40), "the far end took 40 of 116 bytes in 0.0 ");
}

// Settings whose message comes from a template.
struct TemplateSettings : Settings {
  // Empty means that the format index decides the message. The pointer handed out by Template()
  // refers to this member, so it is valid only while the settings live and the optional is not
  // reassigned.
  std::optional<tpl::MessageTemplate> message;
  tpl::Fault fault;
  const tpl::MessageTemplate* Template() const override { return message ? &*message : nullptr; }
  tpl::Fault TemplateFault() const override { return fault; }
};

TEST(TemplateTick, EachTickFillsTheTemplateWithItsNumberInPlaceOfTheFormat) {
  FakeSerialApi api;
  TemplateSettings settings;
  settings.format = Special;  // no file is asked for: the template makes the message
  // The parser returns a variant. If the text were refused, std::get would throw and the test
  // would fail here.
  settings.message = std::get<tpl::MessageTemplate>(
      tpl::ParseTemplate("#{counter:03}{begin},x{end}*{xor8}\\r\\n"));
  settings.fault = std::get<tpl::Fault>(tpl::ParseFault("checksum/every=2"));
  // Declared outside the loop because the message number has to carry over from tick to tick; it
  // starts at 1.
  SenderState state{.sending = true, .buffer = {}};
  std::vector<std::string> sent;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(RunTick(settings, state, api).result, TickResult::Sent);
    sent.push_back(api.calls[api.calls.size() - 3].bytes);  // WriteFile, FlushFileBuffers, close
  }
  // The checksum covers the text between {begin} and {end}, which is ",x": 0x2C xor 0x78 is 0x54.
  // The counter stands before {begin}, so the correct value is the same for each message.
  EXPECT_EQ(sent[0], "#001,x*54\r\n");
  // The fault replaces 0x54 with its complement, 0xAB, and leaves the rest of the message as it
  // was.
  EXPECT_EQ(sent[1], "#002,x*AB\r\n");  // every second one with its checksum wrong
  EXPECT_EQ(sent[2], "#003,x*54\r\n");
  for (const std::string& read : settings.reads) EXPECT_NE(read, "file");
}

}  // namespace
}  // namespace brannoc
