// Filling templates at each tick.
#include "transmit/template/message_template.h"

#include <algorithm>
#include <ctime>
#include <mutex>

#include "transmit/template/draw.h"
#include "transmit/template/template_parts.h"

namespace brannoc::tpl {

namespace detail {
namespace {

// Needs a and b below m. Comparing a with m - b avoids forming a + b, which could pass 64 bits for
// a large m: with m = 10, 7 and 5 give 7 - (10 - 5) = 2.
std::uint64_t AddMod(std::uint64_t a, std::uint64_t b, std::uint64_t m) {
  return a >= m - b ? a - (m - b) : a + b;
}

// a × b mod m for a and b below m, without 128-bit arithmetic.
std::uint64_t MulMod(std::uint64_t a, std::uint64_t b, std::uint64_t m) {
  // Two factors of at most 32 bits have a product that fits 64 bits, so the plain remainder is
  // exact.
  if (a <= UINT32_MAX && b <= UINT32_MAX) return a * b % m;
  // Otherwise a is doubled for each bit of b and added in where the bit is set, with every step
  // reduced, so no value here reaches m.
  std::uint64_t product = 0;
  for (; b != 0; b >>= 1) {
    if (b & 1) product = AddMod(product, a, m);
    a = AddMod(a, a, m);
  }
  return product;
}

// Tick 1 gives start itself. Without a wrap the unsigned arithmetic rolls over at 2^64; with one,
// each operand is first brought below w, as AddMod and MulMod need. Start 1, step 1 and wrap 100
// give 0 at tick 100.
std::uint64_t CounterValue(const CounterPart& counter, std::uint64_t tick) {
  const std::uint64_t n = tick - 1;
  if (counter.wrap == 0) return counter.start + n * counter.step;
  const std::uint64_t w = counter.wrap;
  return AddMod(counter.start % w, MulMod(n % w, counter.step % w, w), w);
}

std::int64_t RampValue(const RampPart& ramp, std::uint64_t tick) {
  const bool up = ramp.from <= ramp.to;
  // Both ends are below 10^18 in magnitude, so their distance fits and so does every offset.
  const auto span = static_cast<std::uint64_t>(up ? ramp.to - ramp.from : ramp.from - ramp.to);
  const auto step = static_cast<std::uint64_t>(ramp.step);
  // span / step + 1 is the number of values in one pass, so the far end is left out when the step
  // misses it: 0..10 by 3 gives 0, 3, 6, 9, then 0 again. The step must be above 0.
  const std::uint64_t offset = (tick - 1) % (span / step + 1) * step;
  return up ? ramp.from + static_cast<std::int64_t>(offset)
            : ramp.from - static_cast<std::int64_t>(offset);
}

// Uniform over from..to, drawn for the tick from the field's seed.
std::int64_t RandomValue(const RandomPart& random, std::uint64_t tick) {
  // Both ends can be drawn, hence the 1 added to their distance.
  const std::uint64_t count = static_cast<std::uint64_t>(random.to - random.from) + 1;
  return random.from + static_cast<std::int64_t>(SeededBelow(random.seed, tick, count));
}

std::uint64_t ChecksumMask(ChecksumKind kind) {
  const int bits = 8 * ChecksumBytes(kind);
  // Shifting a 64-bit value by 64 is undefined, so an eight-byte checksum takes its mask apart;
  // two bytes give 0xFFFF.
  return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

// Appends each part of a template in turn, keeping the checksum range.
struct Filler {
  std::string& out;
  std::uint64_t tick;
  std::chrono::system_clock::time_point now;
  std::chrono::seconds localOffset;
  bool invertChecksums;
  // Set once a checksum has been inverted; Fill reads it to report whether the fault took hold.
  bool inverted = false;
  std::size_t rangeBegin = 0;
  std::size_t rangeEnd = 0;

  void operator()(const LiteralPart& part) { out += part.bytes; }
  void operator()(const CounterPart& part) {
    AppendNumber(out, Scaled{false, CounterValue(part, tick)}, part.format);
  }
  void operator()(const RampPart& part) {
    AppendNumber(out, Scaled::FromInt(RampValue(part, tick)), part.format);
  }
  void operator()(const RandomPart& part) {
    AppendNumber(out, Scaled::FromInt(RandomValue(part, tick)), part.format);
  }
  void operator()(const ClockPart& part) {
    AppendClock(out, part.items, now, part.utc ? std::chrono::seconds{0} : localOffset);
  }
  // Positions are offsets, so they stay good when the string grows. Between a begin mark and its
  // end mark rangeEnd is still the older one, so no checksum may be filled there.
  void operator()(const RangeMark& mark) { (mark.begin ? rangeBegin : rangeEnd) = out.size(); }
  void operator()(const ChecksumPart& part) {
    std::uint64_t value =
        ComputeChecksum(part.kind, std::string_view(out).substr(rangeBegin, rangeEnd - rangeBegin));
    // Flipping every bit within the checksum's width can never give the right value. A later range
    // that covers this checksum is computed over the inverted bytes.
    if (invertChecksums) {
      value ^= ChecksumMask(part.kind);
      inverted = true;
    }
    AppendChecksum(out, part, value);
  }
};

}  // namespace

void AppendChecksum(std::string& out, const ChecksumPart& part, std::uint64_t value) {
  const char* digits = part.lower ? "0123456789abcdef" : "0123456789ABCDEF";
  const int bytes = ChecksumBytes(part.kind);
  for (int k = 0; k < bytes; ++k) {
    // Only whole bytes change place, never the two hex digits of one: 0x1A2B in two bytes prints
    // 1A2B, or 2B1A when little-endian.
    const int index = part.littleEndian ? k : bytes - 1 - k;
    const auto byte = static_cast<unsigned>((value >> (8 * index)) & 0xFF);
    if (part.raw) {
      out += static_cast<char>(byte);
    } else {
      out += digits[byte >> 4];
      out += digits[byte & 0xF];
    }
  }
}

}  // namespace detail

Filled MessageTemplate::Fill(const FillContext& context, const Fault& fault) const {
  const detail::Compiled& compiled = *compiled_;
  const std::uint64_t tick = std::max<std::uint64_t>(context.tick, 1);
  const bool selected = fault.Selects(tick);
  std::chrono::seconds localOffset{0};
  // The system is asked only when a field prints local time and the caller gave no offset, which
  // spares other fills the lock in LocalUtcOffset.
  if (compiled.hasLocalClock)
    localOffset = context.localOffset ? *context.localOffset : LocalUtcOffset(context.now);

  Filled filled;
  filled.bytes.reserve(compiled.maxSize);
  detail::Filler filler{filled.bytes, tick, context.now, localOffset,
                        selected && fault.kind == Fault::Kind::Checksum};
  for (const auto& part : compiled.parts) std::visit(filler, part.what);
  // A template without checksum fields leaves this false even when the checksum fault selects the
  // tick.
  filled.faulted = filler.inverted;

  // The cut comes after all parts are filled, so checksums cover their whole range even if some of
  // it is then lost.
  if (filled.bytes.size() > MaxMessageSize) {
    filled.bytes.resize(MaxMessageSize);
    filled.cut = true;
  }
  // Dropping after the cut makes a message of 1030 bytes 1023 and then, with 2 to drop, 1021. The
  // minimum keeps the subtraction from wrapping when the message is shorter than the drop; it then
  // becomes empty.
  if (selected && fault.kind == Fault::Kind::Truncate) {
    const std::size_t drop = std::min(fault.bytes, filled.bytes.size());
    filled.bytes.resize(filled.bytes.size() - drop);
    filled.faulted = drop > 0;
  }
  return filled;
}

std::optional<std::size_t> MessageTemplate::FixedSize() const {
  if (compiled_->minSize != compiled_->maxSize) return std::nullopt;
  return compiled_->minSize;
}

std::size_t MessageTemplate::MinSize() const {
  return compiled_->minSize;
}

const std::string& MessageTemplate::Source() const {
  return compiled_->source;
}

std::chrono::seconds LocalUtcOffset(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const std::time_t t = system_clock::to_time_t(when);
  std::tm local{};
  {
    // std::localtime hands back a buffer that some C libraries share across threads.
    static std::mutex guard;
    // The lock is held until the shared buffer has been copied into local.
    const std::lock_guard lock(guard);
    const std::tm* found = std::localtime(&t);
    if (!found) return seconds{0};
    local = *found;
  }
  const sys_days day{year{local.tm_year + 1900} / month{static_cast<unsigned>(local.tm_mon + 1)} /
                     std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
  // The local calendar fields are read as if they were UTC, so their distance from t is the
  // offset: 14:00 local at 12:00 UTC gives 7200 seconds.
  const auto localSeconds =
      day + hours{local.tm_hour} + minutes{local.tm_min} + seconds{local.tm_sec};
  return localSeconds.time_since_epoch() - seconds{static_cast<std::int64_t>(t)};
}

}  // namespace brannoc::tpl
