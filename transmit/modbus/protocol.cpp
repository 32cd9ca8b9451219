#include "transmit/modbus/protocol.h"

#include <algorithm>
#include <array>

#include "transmit/modbus/slave.h"
#include "transmit/template/crc.h"

namespace brannoc::modbus {

namespace {

const std::array<std::string_view, 7> kExceptionNames{
    "",
    "illegal function",
    "illegal data address",
    "illegal data value",
    "server device failure",
    "acknowledge",
    "server device busy",
};

}  // namespace

std::size_t Shape::CountIn(std::string_view bytes, std::size_t at) const {
  std::size_t count = 0;
  for (std::size_t k = 0; countAt != 0 && k < countWidth; ++k)
    count = count << 8 | static_cast<std::uint8_t>(bytes[at + k]);
  return count;
}

std::size_t Shape::Length(std::string_view head) const {
  return fixed + CountIn(head, countAt);
}

bool Shape::Fits(std::string_view pdu) const {
  // The PDU lacks the frame's id before it and its CRC after it.
  const std::size_t frame = pdu.size() + kFrameOverhead - 1;
  return frame >= Known() && fixed + CountIn(pdu, countAt - 1) == frame;
}

std::string ExceptionName(std::uint8_t code) {
  if (code != 0 && code < kExceptionNames.size()) return std::string(kExceptionNames[code]);
  return "exception " + std::to_string(code);
}

const FunctionInfo* FindFunction(std::uint8_t code) {
  // Requests of FC 1 to 6 and replies of FC 5, 6, 15 and 16: id, code, two words, CRC.
  constexpr Shape kEight{8};
  // Replies to reads: id, code, byte count, data, CRC.
  constexpr Shape kCounted{5, 2};
  using enum Table;
  // Every code whose frames can be measured. One row per code: its name, request and reply, and
  // for those served, the slave's handler, its table and whether a broadcast may carry it.
  static constexpr std::array<FunctionInfo, 17> kFunctions{{
      {1, "read-coils", kEight, kCounted, &Slave::ServeRead, Coils, false},
      {2, "read-discrete-inputs", kEight, kCounted, &Slave::ServeRead, DiscreteInputs, false},
      {3, "read-holding-registers", kEight, kCounted, &Slave::ServeRead, HoldingRegisters, false},
      {4, "read-input-registers", kEight, kCounted, &Slave::ServeRead, InputRegisters, false},
      {5, "write-single-coil", kEight, kEight, &Slave::ServeWriteSingle, Coils, true},
      {6, "write-single-register", kEight, kEight, &Slave::ServeWriteSingle, HoldingRegisters,
       true},
      {7, "read-exception-status", Shape{4}, Shape{5}},
      {8, "diagnostics", kEight, kEight},
      {11, "get-comm-event-counter", Shape{4}, kEight},
      {12, "get-comm-event-log", Shape{4}, kCounted},
      // Address, quantity and byte count before the data.
      {15, "write-multiple-coils", Shape{9, 6}, kEight, &Slave::ServeWriteMultiple, Coils, true},
      {16, "write-multiple-registers", Shape{9, 6}, kEight, &Slave::ServeWriteMultiple,
       HoldingRegisters, true},
      {17, "report-server-id", Shape{4}, kCounted},
      {20, "read-file-record", kCounted, kCounted},
      {21, "write-file-record", kCounted, kCounted},
      {22, "mask-write-register", Shape{10}, Shape{10}},
      // Read address and quantity, write address and quantity, byte count before the data.
      {23, "read-write-multiple-registers", Shape{13, 10}, kCounted, &Slave::ServeReadWrite,
       HoldingRegisters, false},
  }};
  // FC 24 (read FIFO queue) has a two-byte count in its reply; FC 43 has no length at all.
  const auto found = std::find_if(kFunctions.begin(), kFunctions.end(),
                                  [&](const FunctionInfo& info) { return info.code == code; });
  return found == kFunctions.end() ? nullptr : &*found;
}

std::string FunctionName(std::uint8_t code) {
  if (const FunctionInfo* info = FindFunction(code)) return std::string(info->name);
  return "function " + std::to_string(code);
}

std::uint16_t Crc(std::string_view bytes) {
  return static_cast<std::uint16_t>(tpl::ComputeChecksum(tpl::ChecksumKind::Crc16Modbus, bytes));
}

bool CrcHolds(std::string_view frame) {
  const std::size_t body = frame.size() - 2;
  const std::uint16_t sent = static_cast<std::uint16_t>(
      static_cast<std::uint8_t>(frame[body]) | static_cast<std::uint8_t>(frame[body + 1]) << 8);
  return Crc(frame.substr(0, body)) == sent;
}

void AppendCrc(std::string& frame) {
  const std::uint16_t crc = Crc(frame);
  frame += static_cast<char>(crc & 0xFF);
  frame += static_cast<char>(crc >> 8);
}

std::optional<std::string> RtuFrameRefusal(const serial::ByteFrame& frame) {
  if (frame.dataBits == 8) return std::nullopt;
  return "needs 8 data bits, not " + std::to_string(frame.dataBits) +
         ": give a frame such as 8N1, 8E1 or 8N2";
}

LineTiming TimingFor(std::uint32_t baud, unsigned bitsPerCharacter,
                     std::chrono::nanoseconds silenceFloor) {
  using namespace std::chrono;
  LineTiming timing;
  const auto bits = static_cast<int>(bitsPerCharacter);
  timing.character = serial::WireTimeOf(bits, baud, 1);
  // Above 19200 baud the gap is fixed: shorter ones are more than a UART's timer can tell.
  timing.frameGap =
      baud > 19200 ? nanoseconds(microseconds(1750)) : serial::WireTimeOf(bits, baud, 7, 2);
  return WithSilenceFloor(timing, silenceFloor);
}

LineTiming WithSilenceFloor(LineTiming timing, std::chrono::nanoseconds silenceFloor) {
  timing.silence = std::max(timing.frameGap, silenceFloor);
  return timing;
}

}  // namespace brannoc::modbus
