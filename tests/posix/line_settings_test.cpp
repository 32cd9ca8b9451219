// The terminal settings the backend computes for a DCB. A Linux pty forces CS8 and clears PARENB,
// so data bits, parity and stop bits are proven here, on the computed settings; the rate, which a
// pty keeps, is also proven on a real pty below.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <optional>

#include "platform/serial/serial_posix_line.h"
#include "tests/support/pty_pair.h"
#include "tests/support/system_serial.h"
#include "tests/support/tick_settings.h"
#include "transmit/port_output.h"
#include "transmit/tick.h"

namespace brannoc::serial {
namespace {

// A terminal as the kernel sets up a fresh one: cooked, echoing, 38400 baud, hang up on close.
termios2 CookedTerminal() {
  // Value-initialised, so the c_cc slots not named below are 0. VMIN therefore starts at 0, and
  // the 1 that the frame test expects has to come from MakeTermios.
  termios2 line{};
  line.c_iflag = ICRNL | IXON;
  line.c_oflag = OPOST | ONLCR;
  // CLOCAL is left out on purpose of the check in SetsFrameInRawMode: there it must have been
  // added, while CREAD and HUPCL could simply have been kept.
  line.c_cflag = B38400 | CS8 | CREAD | HUPCL;
  line.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
  line.c_cc[VSTART] = 0x11;
  line.c_cc[VSTOP] = 0x13;
  line.c_cc[VEOF] = 0x04;
  // termios2 carries the rate twice, as a code in c_cflag and as a number here, so the two must
  // agree: B38400 goes with 38400.
  line.c_ispeed = line.c_ospeed = 38400;
  return line;
}

// The DCB the port output hands over: what GetCommState read, edited for the tick.
DCB TickDcb(std::int32_t baud, std::int32_t dataBits, BYTE parity) {
  DCB dcb = DcbFromTermios(CookedTerminal());
  // The frame is fixed at one stop bit, given as a count. The DCB's own StopBits is a code in
  // which 1 means ONE5STOPBITS, so helpers that need another value overwrite that field
  // afterwards.
  EditLineSettings(dcb,
                   LineSettings{.portName = "COM1",
                                .baudRate = baud,
                                .frame = {.dataBits = dataBits, .parity = parity, .stopBits = 1}});
  return dcb;
}

// The last three members are the bits expected in c_cflag, each compared under its own mask, so a
// bit left over from the cooked terminal fails the case as surely as a missing one.
struct FrameCase {
  const char* name;
  DCB dcb;
  tcflag_t size;
  tcflag_t parity;  // PARENB, PARODD and CMSPAR
  tcflag_t stop;
};

class MakeTermiosFrameTest : public testing::TestWithParam<FrameCase> {};

TEST_P(MakeTermiosFrameTest, SetsFrameInRawMode) {
  const FrameCase& c = GetParam();
  // The cooked terminal already has CS8, so a smaller size needs CSIZE cleared first: CS7 (0x20)
  // merely OR-ed into CS8 (0x30) would stay CS8, and CS5, which is 0, would change nothing.
  const std::optional<termios2> line = MakeTermios(c.dcb, CookedTerminal());
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->c_cflag & CSIZE, c.size);
  EXPECT_EQ(line->c_cflag & (PARENB | PARODD | CMSPAR), c.parity);
  EXPECT_EQ(line->c_cflag & CSTOPB, c.stop);
  // Raw, receiver on, modem status ignored, no flow control; HUPCL is kept from the port.
  EXPECT_EQ(line->c_cflag & (CLOCAL | CREAD | HUPCL), CLOCAL | CREAD | HUPCL);
  EXPECT_EQ(line->c_cflag & CRTSCTS, 0u);
  // OPOST, the four local flags, ICRNL and IXON are all on in CookedTerminal, so these zeros show
  // that they were actively cleared; IXOFF was off from the start.
  EXPECT_EQ(line->c_oflag & OPOST, 0u);
  EXPECT_EQ(line->c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(line->c_iflag & (ICRNL | IXON | IXOFF), 0u);
  // With VMIN 1 and VTIME 0 a blocking read waits for the first byte, without a timer, and then
  // returns what is there.
  EXPECT_EQ(line->c_cc[VMIN], 1);
  EXPECT_EQ(line->c_cc[VTIME], 0);
}

// Parity is written straight into the finished DCB, so mark, space and even the undefined code 5
// reach MakeTermios without passing through EditLineSettings.
DCB WithParity(BYTE parity) {
  DCB dcb = TickDcb(9600, 8, NOPARITY);
  dcb.Parity = parity;
  return dcb;
}

DCB WithTwoStopBits() {
  DCB dcb = TickDcb(9600, 8, NOPARITY);
  dcb.StopBits = TWOSTOPBITS;
  return dcb;
}

// Mark and space parity both need CMSPAR and differ only in PARODD: set for mark, clear for space.
// The lambda turns the case name into part of the test name, so names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Frames, MakeTermiosFrameTest,
    testing::Values(FrameCase{"8N1", TickDcb(19200, 8, NOPARITY), CS8, 0, 0},
                    FrameCase{"7E1", TickDcb(19200, 7, EVENPARITY), CS7, PARENB, 0},
                    FrameCase{"7O1", TickDcb(19200, 7, ODDPARITY), CS7, PARENB | PARODD, 0},
                    FrameCase{"7N1", TickDcb(19200, 7, NOPARITY), CS7, 0, 0},
                    FrameCase{"5N1", TickDcb(19200, 5, NOPARITY), CS5, 0, 0},
                    FrameCase{"6N1", TickDcb(19200, 6, NOPARITY), CS6, 0, 0},
                    FrameCase{"8M1", WithParity(MARKPARITY), CS8, PARENB | PARODD | CMSPAR, 0},
                    FrameCase{"8S1", WithParity(SPACEPARITY), CS8, PARENB | CMSPAR, 0},
                    FrameCase{"8N2", WithTwoStopBits(), CS8, 0, CSTOPB}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  DCB dcb;
};

class MakeTermiosRefusalTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(MakeTermiosRefusalTest, RefusesWhatTermiosCannotDo) {
  EXPECT_FALSE(MakeTermios(GetParam().dcb, CookedTerminal()).has_value());
}

DCB WithStopBits(BYTE stopBits) {
  DCB dcb = TickDcb(9600, 8, NOPARITY);
  dcb.StopBits = stopBits;
  return dcb;
}

// Each row spoils one property of a 9600 8N1 request, so the refusal has a single cause. INT32_MIN
// taken as an unsigned 32-bit number is 2147483648, one more than the INT32_MAX rate that the next
// test expects to be accepted.
INSTANTIATE_TEST_SUITE_P(
    Refusals, MakeTermiosRefusalTest,
    testing::Values(RefusedCase{"FourDataBits", TickDcb(9600, 4, NOPARITY)},
                    RefusedCase{"NineDataBits", TickDcb(9600, 9, NOPARITY)},
                    RefusedCase{"ZeroDataBits", TickDcb(9600, 0, NOPARITY)},
                    RefusedCase{"ZeroBaud", TickDcb(0, 8, NOPARITY)},
                    RefusedCase{"NegativeBaud", TickDcb(-300, 8, NOPARITY)},
                    RefusedCase{"MostNegativeBaud", TickDcb(INT32_MIN, 8, NOPARITY)},
                    RefusedCase{"UnknownParity", WithParity(5)},
                    RefusedCase{"OneAndAHalfStopBits", WithStopBits(ONE5STOPBITS)},
                    RefusedCase{"UnknownStopBits", WithStopBits(3)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MakeTermiosTest, StandardRatesUseTheirCodeAndOthersTheNumber) {
  struct {
    std::int32_t baud;
    tcflag_t code;
  } const cases[] = {{300, B300},         {9600, B9600},    {19200, B19200}, {115200, B115200},
                     {4000000, B4000000}, {250000, BOTHER}, {12345, BOTHER}, {INT32_MAX, BOTHER}};
  for (const auto& c : cases) {
    const auto line = MakeTermios(TickDcb(c.baud, 8, NOPARITY), CookedTerminal());
    ASSERT_TRUE(line.has_value()) << c.baud;
    EXPECT_EQ(line->c_cflag & CBAUD, c.code) << c.baud;
    // Zero input-rate bits tell the kernel to use the output rate for input as well, so a BOTHER
    // request needs no second rate.
    EXPECT_EQ(line->c_cflag & CIBAUD, 0u) << "input follows output, " << c.baud;
    EXPECT_EQ(OutputRate(*line), static_cast<DWORD>(c.baud));
  }
}

TEST(MakeTermiosTest, FlowControlFollowsTheDcb) {
  struct {
    const char* name;
    int bit;
    DWORD value;
    tcflag_t cflag;
    tcflag_t iflag;
  } const cases[] = {
      {"CTS flow", dcb_bit::fOutxCtsFlow, 1, CRTSCTS, 0},
      {"RTS handshake", dcb_bit::fRtsControl, RTS_CONTROL_HANDSHAKE, CRTSCTS, 0},
      {"XON/XOFF out", dcb_bit::fOutX, 1, 0, IXON},
      {"XON/XOFF in", dcb_bit::fInX, 1, 0, IXOFF},
  };
  for (const auto& c : cases) {
    DCB dcb = TickDcb(9600, 8, NOPARITY);
    // Two bits are cleared before the value goes in because fRtsControl is two bits wide: if it
    // held RTS_CONTROL_ENABLE (1), OR-ing in RTS_CONTROL_HANDSHAKE (2) would give 3,
    // RTS_CONTROL_TOGGLE. For a one-bit field this clears its upper neighbour too.
    dcb.Flags = (dcb.Flags & ~(3u << c.bit)) | (c.value << c.bit);
    const auto line = MakeTermios(dcb, CookedTerminal());
    ASSERT_TRUE(line.has_value()) << c.name;
    // Both words are checked in every row, so hardware flow control must not bring XON/XOFF with
    // it, nor the other way round.
    EXPECT_EQ(line->c_cflag & CRTSCTS, c.cflag) << c.name;
    EXPECT_EQ(line->c_iflag & (IXON | IXOFF), c.iflag) << c.name;
  }
}

TEST(DcbFromTermiosTest, ReadsBackWhatMakeTermiosWrote) {
  DCB asked = TickDcb(250000, 7, ODDPARITY);
  asked.StopBits = TWOSTOPBITS;
  // These differ from the 0x11 and 0x13 of CookedTerminal, so reading them back proves that they
  // came from the DCB and were not left over from the port.
  asked.XonChar = 0x21;
  asked.XoffChar = 0x23;
  asked.Flags |= 1u << dcb_bit::fOutX;
  const auto line = MakeTermios(asked, CookedTerminal());
  ASSERT_TRUE(line.has_value());

  const DCB read = DcbFromTermios(*line);
  EXPECT_EQ(read.DCBlength, sizeof(DCB));
  EXPECT_EQ(read.BaudRate, 250000u);
  EXPECT_EQ(read.ByteSize, 7);
  EXPECT_EQ(read.Parity, ODDPARITY);
  EXPECT_EQ(read.StopBits, TWOSTOPBITS);
  EXPECT_EQ(read.XonChar, 0x21);
  EXPECT_EQ(read.XoffChar, 0x23);
  EXPECT_EQ(DcbField(read, dcb_bit::fBinary), 1u);
  EXPECT_EQ(DcbField(read, dcb_bit::fParity), 1u);
  EXPECT_EQ(DcbField(read, dcb_bit::fOutX), 1u);
  EXPECT_EQ(DcbField(read, dcb_bit::fInX), 0u);
  EXPECT_EQ(DcbField(read, dcb_bit::fOutxCtsFlow), 0u);
  // The third argument is the field width, needed for the two-bit control fields. Termios settings
  // hold no DTR or RTS level; with CRTSCTS off, RTS reads back as enabled, not as handshake.
  EXPECT_EQ(DcbField(read, dcb_bit::fDtrControl, 2), DTR_CONTROL_ENABLE);
  EXPECT_EQ(DcbField(read, dcb_bit::fRtsControl, 2), RTS_CONTROL_ENABLE);
}

TEST(DcbFromTermiosTest, ReadsEachParity) {
  struct {
    tcflag_t cflag;
    BYTE parity;
  } const cases[] = {{0, NOPARITY},
                     {PARENB, EVENPARITY},
                     {PARENB | PARODD, ODDPARITY},
                     {PARENB | CMSPAR | PARODD, MARKPARITY},
                     {PARENB | CMSPAR, SPACEPARITY},
                     {CMSPAR | PARODD, NOPARITY}};  // without PARENB there is no parity bit
  for (const auto& c : cases) {
    // A fresh copy for each row, since the flags are OR-ed in and would otherwise pile up from one
    // row to the next.
    termios2 line = CookedTerminal();
    line.c_cflag |= c.cflag;
    EXPECT_EQ(DcbFromTermios(line).Parity, c.parity) << std::oct << c.cflag;
  }
}

// The rows put the limit near 2 percent on either side. For 115200, 2 percent is 2304: 117500 is
// off by 2300 and passes, 117600 and 112800 are off by 2400 and fail. The 4000000000 row covers a
// rate beyond the signed 32-bit range, where even doubling it would wrap in 32 bits.
TEST(RateTakenTest, AllowsTheDriversRoundingOnly) {
  struct {
    DWORD asked, granted;
    bool taken;
  } const cases[] = {{19200, 19200, true},    {250000, 250000, true},  {115200, 113000, true},
                     {115200, 117500, true},  {115200, 112800, false}, {115200, 117600, false},
                     {250000, 115200, false}, {19200, 9600, false},    {4000000000u, 9600, false}};
  for (const auto& c : cases)
    EXPECT_EQ(RateTaken(c.asked, c.granted), c.taken) << c.asked << " -> " << c.granted;
}

// On a pty the rate is kept exactly as set, also a rate without a Bxxx code.
class PtyRateTest : public test::PtyLineTest {
 protected:
  // TCGETS2 is the request that fills a termios2, with the rate as a number. The struct starts
  // zeroed, so if the call fails the rate checks see 0 and not stray memory.
  termios2 SlaveSettings() {
    termios2 line{};
    EXPECT_EQ(::ioctl(pty.Slave(), TCGETS2, &line), 0);
    return line;
  }
};

TEST_F(PtyRateTest, NonStandardRateReachesTheTerminal) {
  test::TickSettings settings;
  // The order matters: 19200 between two rates without a code shows the terminal switching from
  // BOTHER to a code and back, and 31250 must stay last because the check after the loop reads
  // what it left behind.
  for (const char* baud : {"250000", "19200", "31250"}) {
    settings.baud = baud;
    EXPECT_EQ(RunTick(settings, sender, test::SystemSerial()).result, TickResult::Sent) << baud;
    // Expecting 116 in every round also relies on TakeReceived handing over just the bytes of that
    // round; kept bytes would make the second round 232.
    EXPECT_EQ(pty.TakeReceived().size(), 116u) << baud;
    const termios2 line = SlaveSettings();
    EXPECT_EQ(OutputRate(line), std::stoul(baud)) << baud;
    EXPECT_EQ(line.c_ospeed, std::stoul(baud)) << baud;
  }
  EXPECT_EQ(SlaveSettings().c_cflag & CBAUD, BOTHER);  // 31250 has no code
}

}  // namespace
}  // namespace brannoc::serial
