// Writes the current message once to a serial port: open, set the line up, write, close.
#pragma once

#include <cstdint>

#include "platform/serial/serial_api.h"

namespace brannoc {

inline constexpr serial::DWORD InputQueueSize = 1024;
inline constexpr serial::DWORD OutputQueueSize = 256;
inline constexpr serial::DWORD ReadTotalTimeoutMs = 5000;

// Edits the settings read from the port: the baud rate, data bits, parity and one stop bit; low
// flag byte 0x93 (binary, parity checking, DTR on, continue on XOFF); RTS on; no XON/XOFF and no
// abort on error. Every other field keeps the value that was read.
void EditLineSettings(serial::DCB& dcb, std::int32_t baudRate, std::int32_t dataBits,
                      serial::BYTE parity);

// Opens `portName` exclusively, sets it up and writes OutputBuffer's OutputLength bytes in one
// synchronous write, then closes it. Every failure ends the call silently; once opened, the port
// is closed on every path.
void WriteToPort(const char* portName, std::int32_t baudRate, std::int32_t dataBits,
                 serial::BYTE parity, serial::SerialApi& api = serial::SystemSerialApi());

}  // namespace brannoc
