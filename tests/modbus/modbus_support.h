// Frames and lines for the Modbus tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "transmit/modbus/declaration_file.h"
#include "transmit/modbus/line.h"

namespace brannoc::modbus::test {

using namespace std::chrono_literals;

// The line's start on the steady clock; requests are fed at kStart plus a few milliseconds.
inline const Instant kStart{};
inline const std::chrono::system_clock::time_point kWallStart{1'800'000'000s};

// Bytes from numbers.
inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (const int byte : bytes) out += static_cast<char>(byte);
  return out;
}

// A frame: the bytes with their CRC appended.
inline std::string Frame(std::initializer_list<int> bytes) {
  std::string frame = Bytes(bytes);
  AppendCrc(frame);
  return frame;
}

inline LineDeclaration MustParse(std::string_view text) {
  auto parsed = ParseDeclaration(text);
  if (const auto* refused = std::get_if<FileError>(&parsed)) {
    ADD_FAILURE() << "line " << refused->line << ": " << refused->message;
    return {};
  }
  return std::get<LineDeclaration>(std::move(parsed));
}

// 19200 baud 8E1, as masters are usually set: 573 µs a character, a 2 ms frame gap.
inline ModbusLine MakeLine(std::string_view text) {
  LineDeclaration declaration = MustParse(text);
  const LineTiming timing = TimingFor(19200, 11, declaration.silenceFloor);
  return ModbusLine(std::move(declaration), timing, kStart, kWallStart);
}

}  // namespace brannoc::modbus::test
