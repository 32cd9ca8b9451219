// Line settings of a Linux terminal in the kernel's own form (termios2), which carries the rates
// as plain numbers and so can hold any rate a driver takes, not only those with a Bxxx code.
//
// This pulls in the kernel's termios definitions, which clash with <termios.h>: include it only in
// files that do not include <termios.h> (or <pty.h>, which includes it).
#pragma once

#include <asm/termbits.h>

#include <optional>
#include <string>

#include "platform/serial/serial_api.h"

namespace brannoc::serial {

// The terminal settings for `dcb`, starting from `base` (the port's current settings, so that
// whatever the DCB does not speak of, such as the line discipline and HUPCL, stays as it was).
// Raw mode: no echo, no line editing, no signals, no output processing; receiver on and modem
// status lines ignored; a read waits for one byte. nullopt when termios cannot express the DCB:
// ByteSize outside 5..8, BaudRate 0 or negative as a signed 32-bit value, a Parity above
// SPACEPARITY, or StopBits other than ONESTOPBIT and TWOSTOPBITS (Linux has no 1.5 stop bits).
std::optional<termios2> MakeTermios(const DCB& dcb, const termios2& base);

// Why MakeTermios cannot express `dcb`, in words for the operator ("7.5 data bits: termios has 5
// to 8"); empty when it can.
std::string InexpressibleSetting(const DCB& dcb);

// The DCB that describes `line`. Fields termios has no place for get fixed values: fBinary 1,
// fTXContinueOnXoff 1 (sending an XOFF never stops our own output), DTR control enabled, RTS
// control enabled (handshake under CRTSCTS), DSR flow, DSR sensitivity, error and NUL
// replacement and abort on error off, XonLim and XoffLim 0, ErrorChar and EvtChar NUL.
DCB DcbFromTermios(const termios2& line);

// The output rate `line` stands for, in bits per second.
DWORD OutputRate(const termios2& line);

// Whether a driver that answered `granted` to a request for `asked` bits per second took the rate.
// Drivers report the rate their clock divider gives, which may be a little off; within 2% (the
// margin the kernel itself allows when mapping a rate back to a Bxxx code) counts as taken.
bool RateTaken(DWORD asked, DWORD granted);

}  // namespace brannoc::serial
