/*
 * Translates serial settings between the Windows-style DCB and the Linux termios2, in both
 * directions. MakeTermios checks a DCB, strips a base termios2 to raw mode and ORs the wanted bits
 * back in, while InexpressibleSetting names the setting that makes it refuse. DcbFromTermios goes
 * the other way, reading the rate through OutputRate. RateTaken judges whether a granted rate is
 * near enough to the one asked for. The functions share no mutable state, only a constant table of
 * rates that is searched both by number and by code.
 */
#include "platform/serial/serial_posix_line.h"

#include <cstdint>
#include <utility>

namespace brannoc::serial {
namespace {

using RateCode = std::pair<DWORD, tcflag_t>;

// The 0 entry lets a line set to B0 read back as rate 0; MakeTermios refuses 0 before any lookup
// by number.
constexpr RateCode kStandardRates[] = {
    {50, B50},
    {75, B75},
    {110, B110},
    {134, B134},
    {150, B150},
    {200, B200},
    {300, B300},
    {600, B600},
    {1200, B1200},
    {1800, B1800},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
    {460800, B460800},
    {500000, B500000},
    {576000, B576000},
    {921600, B921600},
    {1000000, B1000000},
    {1152000, B1152000},
    {1500000, B1500000},
    {2000000, B2000000},
    {2500000, B2500000},
    {3000000, B3000000},
    {3500000, B3500000},
    {4000000, B4000000},
    {0, B0},
};

std::optional<tcflag_t> StandardRateCode(DWORD rate) {
  for (const auto& [known, code] : kStandardRates)
    if (known == rate) return code;
  return std::nullopt;
}

std::optional<DWORD> StandardRate(tcflag_t code) {
  for (const auto& [rate, known] : kStandardRates)
    if (known == code) return rate;
  return std::nullopt;
}

std::optional<tcflag_t> SizeFlag(BYTE byteSize) {
  switch (byteSize) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    case 8:
      return CS8;
    default:
      return std::nullopt;
  }
}

// NOPARITY yields an optional holding 0, which still counts as a value; only an unknown code gives
// nullopt.
std::optional<tcflag_t> ParityFlags(BYTE parity) {
  switch (parity) {
    case NOPARITY:
      return 0;
    case ODDPARITY:
      return PARENB | PARODD;
    case EVENPARITY:
      return PARENB;
    // CMSPAR turns odd/even into a parity bit stuck at 1 (PARODD) or 0.
    case MARKPARITY:
      return PARENB | CMSPAR | PARODD;
    case SPACEPARITY:
      return PARENB | CMSPAR;
    default:
      return std::nullopt;
  }
}

std::optional<tcflag_t> StopFlag(BYTE stopBits) {
  switch (stopBits) {
    case ONESTOPBIT:
      return 0;
    case TWOSTOPBITS:
      return CSTOPB;
    default:
      return std::nullopt;
  }
}

// CRTSCTS switches both directions at once, so either half of the DCB's RTS/CTS flow control turns
// on both. A DCB asking only for CTS flow therefore reads back with RTS handshake too.
tcflag_t FlowFlags(const DCB& dcb) {
  const bool ctsFlow = DcbField(dcb, dcb_bit::fOutxCtsFlow) != 0;
  const bool rtsHandshake = DcbField(dcb, dcb_bit::fRtsControl, 2) == RTS_CONTROL_HANDSHAKE;
  return ctsFlow || rtsHandshake ? CRTSCTS : 0;
}

tcflag_t InputFlags(const DCB& dcb) {
  tcflag_t flags = 0;
  if (DcbField(dcb, dcb_bit::fParity)) flags |= INPCK;
  if (DcbField(dcb, dcb_bit::fOutX)) flags |= IXON;
  if (DcbField(dcb, dcb_bit::fInX)) flags |= IXOFF;
  return flags;
}

// Clears the bits that MakeTermios and SetRate later OR in, so this must run first or settings
// from the base would mix with the new ones.
void MakeRaw(termios2& line) {
  line.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON |
                    IXANY | IXOFF | INPCK | IMAXBEL);
  line.c_oflag &= ~OPOST;
  line.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  line.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | CIBAUD);
  // CLOCAL ignores the carrier line and CREAD turns the receiver on.
  line.c_cflag |= CLOCAL | CREAD;
  // A blocking read waits for at least one byte, with no timer.
  line.c_cc[VMIN] = 1;
  line.c_cc[VTIME] = 0;
}

// A rate with a Bxxx code goes as that code; any other as BOTHER with the number itself. CIBAUD
// stays 0, which makes the input rate follow the output rate.
void SetRate(termios2& line, DWORD rate) {
  line.c_cflag |= StandardRateCode(rate).value_or(BOTHER);
  line.c_ospeed = rate;
  line.c_ispeed = rate;
}

BYTE ByteSizeOf(tcflag_t cflag) {
  switch (cflag & CSIZE) {
    case CS5:
      return 5;
    case CS6:
      return 6;
    case CS7:
      return 7;
    default:
      return 8;
  }
}

// PARENB is tested first because the other two bits mean nothing without it.
BYTE ParityOf(tcflag_t cflag) {
  if (!(cflag & PARENB)) return NOPARITY;
  const bool odd = cflag & PARODD;
  if (cflag & CMSPAR) return odd ? MARKPARITY : SPACEPARITY;
  return odd ? ODDPARITY : EVENPARITY;
}

// Binary mode, continued sending after XOFF and enabled DTR are reported for every line, as they
// are not read from termios2.
DWORD FlagsOf(const termios2& line) {
  const bool ctsFlow = line.c_cflag & CRTSCTS;
  DWORD flags = (1u << dcb_bit::fBinary) | (1u << dcb_bit::fTXContinueOnXoff) |
                (DTR_CONTROL_ENABLE << dcb_bit::fDtrControl) |
                ((ctsFlow ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE) << dcb_bit::fRtsControl);
  if (ctsFlow) flags |= 1u << dcb_bit::fOutxCtsFlow;
  if (line.c_iflag & INPCK) flags |= 1u << dcb_bit::fParity;
  if (line.c_iflag & IXON) flags |= 1u << dcb_bit::fOutX;
  if (line.c_iflag & IXOFF) flags |= 1u << dcb_bit::fInX;
  return flags;
}

}  // namespace

std::optional<termios2> MakeTermios(const DCB& dcb, const termios2& base) {
  const auto size = SizeFlag(dcb.ByteSize);
  const auto parity = ParityFlags(dcb.Parity);
  const auto stop = StopFlag(dcb.StopBits);
  // The signed cast refuses 0 and anything above 2147483647: 3000000000 becomes -1294967296.
  if (!size || !parity || !stop || static_cast<std::int32_t>(dcb.BaudRate) <= 0)
    return std::nullopt;

  termios2 line = base;
  MakeRaw(line);
  line.c_cflag |= *size | *parity | *stop | FlowFlags(dcb);
  line.c_iflag |= InputFlags(dcb);
  SetRate(line, dcb.BaudRate);
  line.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
  line.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
  line.c_cc[VEOF] = static_cast<cc_t>(dcb.EofChar);
  return line;
}

// Returns the first obstacle only, or an empty string when MakeTermios would succeed. Its checks
// must stay in step with the ones there.
std::string InexpressibleSetting(const DCB& dcb) {
  if (!SizeFlag(dcb.ByteSize))
    return std::to_string(dcb.ByteSize) + " data bits (a terminal takes 5 to 8)";
  if (!ParityFlags(dcb.Parity)) return "parity code " + std::to_string(dcb.Parity);
  if (!StopFlag(dcb.StopBits))
    return dcb.StopBits == ONE5STOPBITS ? "1.5 stop bits (Linux has none)"
                                        : "stop bits code " + std::to_string(dcb.StopBits);
  if (static_cast<std::int32_t>(dcb.BaudRate) <= 0)
    return "baud rate " + std::to_string(static_cast<std::int32_t>(dcb.BaudRate));
  return {};
}

DCB DcbFromTermios(const termios2& line) {
  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = OutputRate(line);
  dcb.Flags = FlagsOf(line);
  dcb.ByteSize = ByteSizeOf(line.c_cflag);
  dcb.Parity = ParityOf(line.c_cflag);
  dcb.StopBits = (line.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
  dcb.XonChar = static_cast<char>(line.c_cc[VSTART]);
  dcb.XoffChar = static_cast<char>(line.c_cc[VSTOP]);
  dcb.EofChar = static_cast<char>(line.c_cc[VEOF]);
  return dcb;
}

// The number in c_ospeed counts only for BOTHER or a code the table lacks; otherwise the code
// decides.
DWORD OutputRate(const termios2& line) {
  const tcflag_t code = line.c_cflag & CBAUD;
  if (code == BOTHER) return line.c_ospeed;
  return StandardRate(code).value_or(line.c_ospeed);
}

// Accepts a difference of up to 2 percent of the asked rate, inclusive. For 115200, a grant of
// 117504 differs by 2304, and 2304 * 50 = 115200 passes; 117505 fails. The 64-bit type keeps the
// product from overflowing.
bool RateTaken(DWORD asked, DWORD granted) {
  const std::uint64_t difference = asked > granted ? asked - granted : granted - asked;
  return difference * 50 <= asked;
}

}  // namespace brannoc::serial
