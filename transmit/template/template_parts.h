// The parsed form of a message template, shared by parsing, filling and matching. Internal to the
// template engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "transmit/template/clock_format.h"
#include "transmit/template/crc.h"
#include "transmit/template/message_template.h"
#include "transmit/template/number_format.h"

namespace brannoc::tpl::detail {

struct LiteralPart {
  std::string bytes;
};

struct CounterPart {
  NumberFormat format;
  std::uint64_t start = 1;
  std::uint64_t step = 1;
  std::uint64_t wrap = 0;  // 0: none, the count runs through all 64 bits
};

// Values scaled by 10^format.decimals.
struct RampPart {
  NumberFormat format;
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::int64_t step = 1;  // above 0; the ramp moves from `from` towards `to`
};

struct RandomPart {
  NumberFormat format;
  std::int64_t from = 0;  // not above `to`
  std::int64_t to = 0;
  std::uint64_t seed = 0;
};

struct ClockPart {
  std::vector<ClockItem> items;
  bool utc = false;
};

struct RangeMark {
  bool begin = true;
};

struct ChecksumPart {
  ChecksumKind kind = ChecksumKind::Crc16Arc;
  bool lower = false;
  bool raw = false;
  bool littleEndian = false;
};

// {capture:NAME} or {state:NAME}: a value the fill is given, printed as it is.
struct ValuePart {
  ValueField field;
};

struct Part {
  std::variant<LiteralPart, CounterPart, RampPart, RandomPart, ClockPart, RangeMark, ChecksumPart,
               ValuePart>
      what;
  // Where the part starts in the template text, for errors.
  std::size_t offset = 0;
  // The fewest and most bytes it prints.
  std::size_t minLength = 0;
  std::size_t maxLength = 0;
};

// One piece of a received message's expected shape. Consecutive literals are merged.
struct ShapeElement {
  // Any: bytes of any value, minLength to maxLength of them (a value field's text).
  enum class Kind { Literal, Number, Word, UtcOffset, Checksum, Begin, End, Any };
  Kind kind = Kind::Literal;
  std::size_t minLength = 0;
  std::size_t maxLength = 0;
  std::string literal;
  // Number: its print form, range, and (when gridStep is above 0) the grid its values lie on.
  NumberFormat format;
  Scaled lo;
  Scaled hi;
  std::int64_t gridOrigin = 0;
  std::int64_t gridStep = 0;
  // Word: the words it can be.
  std::span<const std::string_view> words;
  ChecksumPart checksum;
};

struct Compiled {
  std::vector<Part> parts;
  std::vector<ShapeElement> shape;
  bool hasLocalClock = false;
  std::size_t minSize = 0;
  std::size_t maxSize = 0;
  std::string source;  // the text it was parsed from
};

// Appends the checksum `value` in the form `part` asks for.
void AppendChecksum(std::string& out, const ChecksumPart& part, std::uint64_t value);

// The shape a received message of `parts` must have.
std::vector<ShapeElement> BuildShape(const std::vector<Part>& parts);

}  // namespace brannoc::tpl::detail
