// Modbus RTU on a serial line: the frame layout, the function codes Brannoc knows (the shapes of
// their requests and replies, and how a slave serves them), exception codes, limits, the CRC and
// the line's timing. Plain C++ with no system calls, shared by the frame finder and the slaves.
//
// A frame (an "ADU") is: slave id (1 byte), function code (1 byte), data, CRC-16/MODBUS (2 bytes,
// low byte first). Inside the data every 16-bit number is high byte first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/serial/wire_frame.h"
#include "transmit/modbus/values.h"

namespace brannoc::tpl {
struct FillContext;
}

namespace brannoc::modbus {

// The longest frame the line carries, id and CRC included.
inline constexpr std::size_t kMaxFrame = 256;
// Id, function code and CRC: the bytes every frame has beside its data.
inline constexpr std::size_t kFrameOverhead = 4;
// Slave ids: 0 is broadcast, 1 to 247 are slaves, 248 to 255 are reserved.
inline constexpr std::uint8_t kBroadcast = 0;
inline constexpr std::uint8_t kLastSlaveId = 247;
// An exception reply has the function code with this bit set, and one byte of exception code.
inline constexpr std::uint8_t kExceptionBit = 0x80;
inline constexpr std::size_t kExceptionFrame = kFrameOverhead + 1;

// The most a request may ask for: each bounded so that its reply fits kMaxFrame.
inline constexpr std::uint16_t kMaxReadBits = 2000;
inline constexpr std::uint16_t kMaxReadRegisters = 125;
inline constexpr std::uint16_t kMaxWriteBits = 1968;
inline constexpr std::uint16_t kMaxWriteRegisters = 123;
inline constexpr std::uint16_t kMaxReadWriteWriteRegisters = 121;
// Reply to a read: id, code, byte count, data, CRC.
static_assert(kFrameOverhead + 1 + 2 * kMaxReadRegisters <= kMaxFrame);
static_assert(kFrameOverhead + 1 + (kMaxReadBits + 7) / 8 <= kMaxFrame);
// Request to write: id, code, address, quantity, byte count, data, CRC.
static_assert(kFrameOverhead + 5 + 2 * kMaxWriteRegisters <= kMaxFrame);
static_assert(kFrameOverhead + 5 + (kMaxWriteBits + 7) / 8 <= kMaxFrame);
// Read/write request: read address and quantity, write address and quantity, byte count, data.
static_assert(kFrameOverhead + 9 + 2 * kMaxReadWriteWriteRegisters <= kMaxFrame);

// Exception codes a slave answers with.
enum class Exception : std::uint8_t {
  IllegalFunction = 1,
  IllegalDataAddress = 2,
  IllegalDataValue = 3,
  ServerDeviceFailure = 4,  // by fault injection only
  ServerDeviceBusy = 6,     // by fault injection only
};

// "illegal data address", ...; "exception N" for a code not named above.
std::string ExceptionName(std::uint8_t code);

// How long a frame is, as far as its first bytes tell: `fixed` bytes, plus, when `countAt` is
// not 0, the number held in the `countWidth` bytes (high byte first) starting at byte `countAt`.
struct Shape {
  std::uint8_t fixed = 0;
  std::uint8_t countAt = 0;
  std::uint8_t countWidth = 1;

  // The bytes needed before Length can tell.
  std::size_t Known() const { return countAt == 0 ? 2 : std::size_t{countAt} + countWidth; }
  // The frame's length from its first Known() bytes.
  std::size_t Length(std::string_view head) const;
  // Whether `pdu` (a frame without its id and CRC) is exactly as long as its own bytes say.
  bool Fits(std::string_view pdu) const;

 private:
  // The count held at `at` in `bytes`; 0 when the shape has none.
  std::size_t CountIn(std::string_view bytes, std::size_t at) const;
};

class Slave;
struct Served;
struct FunctionInfo;

// How a slave serves a function: from the request's data (after the function code, its length
// already found right by the request's shape) it applies the function to the slave's tables and
// appends the reply's data to `served.reply`, or returns the exception to answer instead (and
// then changes nothing).
using Handler = std::optional<std::uint8_t> (Slave::*)(const FunctionInfo& function,
                                                       std::string_view data,
                                                       const tpl::FillContext& when,
                                                       Served& served);

// A function code the line knows the frames of: the one home of all that is known of a function.
// Codes that are not served are still known here when their length can be told, so that they are
// cut without waiting for silence, answered with IllegalFunction, and their replies from other
// slaves are recognised.
struct FunctionInfo {
  std::uint8_t code = 0;
  std::string_view name;  // as reports print it: "read-holding-registers"
  Shape request;
  Shape reply;
  Handler serve = nullptr;                // nullptr: not served, answered with IllegalFunction
  Table table = Table::HoldingRegisters;  // the table it reads or writes, when served
  bool broadcast = false;  // it only writes, so a broadcast may carry it to every slave
};

// The function with `code`, or nullptr for a code whose frames the line cannot measure (it waits
// for silence to end such a request).
const FunctionInfo* FindFunction(std::uint8_t code);

// The function's name, or "function N" for one FindFunction does not know.
std::string FunctionName(std::uint8_t code);

// The CRC-16/MODBUS of `bytes`.
std::uint16_t Crc(std::string_view bytes);
// Whether `frame` (at least kFrameOverhead bytes) ends with the right CRC of what precedes it.
bool CrcHolds(std::string_view frame);
// Appends the CRC of `frame` to it, low byte first.
void AppendCrc(std::string& frame);

// A 16-bit number at `at` in `bytes`, high byte first.
inline std::uint16_t Word(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) << 8 |
                                    static_cast<std::uint8_t>(bytes[at + 1]));
}
inline void AppendWord(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xFF);
}

// Why a line whose bytes go as `frame` cannot carry Modbus RTU, in words that say what would
// ("needs 8 data bits, not 7: ..."); nullopt when it can. RTU frames are sent byte by byte, each
// byte whole, so a line of fewer data bits would cut every byte short. Parity and stop bits are
// the line's own to choose.
std::optional<std::string> RtuFrameRefusal(const serial::ByteFrame& frame);

// The timing a line's frames follow, from its baud and frame.
struct LineTiming {
  // One character on the wire: start bit, data bits, parity bit and stop bits.
  std::chrono::nanoseconds character{0};
  // The silence that ends a frame: 3.5 characters, or 1.75 ms above 19200 baud.
  std::chrono::nanoseconds frameGap{0};
  // The silence the frame finder waits for before it resynchronises: frameGap, or the floor the
  // line declares when that is longer (USB adapters deliver bytes in bursts).
  std::chrono::nanoseconds silence{0};
};

// The timing at `baud` with `bitsPerCharacter` bits per character (10 for 8N1, 11 for 8E1 or
// 8N2) and a silence of at least `silenceFloor`. baud and bitsPerCharacter must be above 0.
LineTiming TimingFor(std::uint32_t baud, unsigned bitsPerCharacter,
                     std::chrono::nanoseconds silenceFloor = {});

// `timing` with the silence a declared `silenceFloor` gives it, at the same baud and frame (as a
// reloaded declaration changes it).
LineTiming WithSilenceFloor(LineTiming timing, std::chrono::nanoseconds silenceFloor);

}  // namespace brannoc::modbus
