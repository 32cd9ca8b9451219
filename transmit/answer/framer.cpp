#include "transmit/answer/framer.h"

#include <algorithm>
#include <cmath>

#include "platform/serial/wire_frame.h"

namespace brannoc::answer {

namespace {

std::size_t LongestEnd(const EndBytes& end) {
  std::size_t longest = 0;
  for (const auto& bytes : end.ends) longest = std::max(longest, bytes.size());
  return longest;
}

// The most a length field's adjustment may be, either way: far beyond any real protocol's few
// bytes, and it keeps the request's size inside 64 bits.
constexpr std::int64_t kLargestAdjust = std::int64_t{1} << 20;

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

Duration CharacterTimes(double characters, std::uint32_t baud, unsigned bitsPerCharacter) {
  if (baud == 0 || !(characters > 0)) return Duration{};
  // A day is far beyond any gap, and keeps the counts below inside 64 bits.
  constexpr Duration kDay = std::chrono::hours(24);
  if (characters * bitsPerCharacter / baud > 86400) return kDay;
  // Counted to the thousandth of a character, far below what any timer tells apart.
  constexpr std::uint64_t kParts = 1000;
  const auto parts = static_cast<std::uint64_t>(std::llround(characters * kParts));
  return std::min(
      serial::WireTimeOf(static_cast<int>(bitsPerCharacter), std::int64_t{baud}, parts, kParts),
      kDay);
}

std::optional<std::string> CheckFraming(const Framing& framing) {
  if (framing.limit == 0) return "the request limit must be at least 1 byte";
  if (const auto* end = std::get_if<EndBytes>(&framing.how)) {
    if (end->ends.empty()) return "end bytes need at least one sequence, such as \"\\n\"";
    for (const auto& bytes : end->ends)
      if (bytes.empty()) return "an end sequence cannot be empty";
  } else if (const auto* gap = std::get_if<SilenceGap>(&framing.how)) {
    if (gap->gap <= Duration{}) return "a silence gap must be longer than 0";
  } else if (const auto* fixed = std::get_if<FixedLength>(&framing.how)) {
    if (fixed->bytes == 0 || fixed->bytes > framing.limit)
      return "a fixed length must be from 1 to the request limit (" +
             std::to_string(framing.limit) + " bytes)";
  } else if (const auto* field = std::get_if<LengthField>(&framing.how)) {
    if (field->width != 1 && field->width != 2 && field->width != 4)
      return "a length field is 1, 2 or 4 bytes wide";
    // Compared without a sum that could wrap round.
    if (field->offset >= framing.limit || field->width > framing.limit - field->offset)
      return "the length field lies beyond the request limit";
    if (field->adjust > kLargestAdjust || field->adjust < -kLargestAdjust)
      return "a length adjustment is at most " + std::to_string(kLargestAdjust) + " either way";
  }
  if (framing.idleDrop < Duration{}) return "the idle drop cannot be negative";
  return std::nullopt;
}

Framer::Framer(Framing framing) : framing_(std::move(framing)) {}

std::vector<Frame> Framer::Feed(std::string_view bytes, Clock::time_point at) {
  std::vector<Frame> out;
  out = Wake(at);
  for (const char byte : bytes) Take(byte, at, out);
  return out;
}

std::optional<Clock::time_point> Framer::WakeAt() const {
  if (!last_ || seen_ == 0) return std::nullopt;
  if (const auto* gap = std::get_if<SilenceGap>(&framing_.how)) return *last_ + gap->gap;
  if (framing_.idleDrop > Duration{}) return *last_ + framing_.idleDrop;
  return std::nullopt;
}

std::vector<Frame> Framer::Wake(Clock::time_point now) {
  std::vector<Frame> out;
  const auto wake = WakeAt();
  if (!wake || now < *wake) return out;
  const bool gapFramed = std::holds_alternative<SilenceGap>(framing_.how);
  Emit(discarding_ ? Frame::Kind::Overlong
                   : (gapFramed ? Frame::Kind::Request : Frame::Kind::Incomplete),
       {}, out);
  return out;
}

std::vector<Frame> Framer::Cut() {
  std::vector<Frame> out;
  if (seen_ > 0) Emit(discarding_ ? Frame::Kind::Overlong : Frame::Kind::Incomplete, {}, out);
  return out;
}

std::vector<Frame> Framer::Reframe(Framing framing) {
  if (framing == framing_) return {};
  std::vector<Frame> out = Cut();
  framing_ = std::move(framing);
  return out;
}

void Framer::Take(char byte, Clock::time_point at, std::vector<Frame>& out) {
  last_ = at;
  ++seen_;
  if (std::holds_alternative<EndBytes>(framing_.how)) return TakeEnd(byte, at, out);
  if (std::holds_alternative<SilenceGap>(framing_.how)) {
    // The request closes by silence alone: past the limit it is only counted, not kept.
    if (seen_ > framing_.limit) {
      discarding_ = true;
      pending_.clear();
    } else {
      pending_ += byte;
    }
    return;
  }
  TakeSized(byte, at, out);
}

void Framer::TakeEnd(char byte, Clock::time_point, std::vector<Frame>& out) {
  const auto& end = std::get<EndBytes>(framing_.how);
  pending_ += byte;
  const std::string* found = nullptr;
  for (const auto& bytes : end.ends)
    if (EndsWith(pending_, bytes) && (!found || bytes.size() > found->size())) found = &bytes;
  if (found) {
    std::string endBytes = pending_.substr(pending_.size() - found->size());
    pending_.resize(pending_.size() - found->size());
    seen_ -= found->size();
    Emit(discarding_ || seen_ > framing_.limit ? Frame::Kind::Overlong : Frame::Kind::Request,
         std::move(endBytes), out);
    return;
  }
  // Past the limit (with room for the end bytes still to come) the request can only be dropped:
  // keep just enough of its tail to see where it ends.
  const std::size_t tail = LongestEnd(end);
  if (seen_ > framing_.limit + tail) discarding_ = true;
  if (discarding_ && pending_.size() > tail) pending_.erase(0, pending_.size() - tail);
}

std::optional<std::size_t> Framer::SizeFromField() const {
  const auto& field = std::get<LengthField>(framing_.how);
  if (pending_.size() < field.offset + field.width) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t k = 0; k < field.width; ++k) {
    const std::size_t index = field.littleEndian ? field.width - 1 - k : k;
    value = value << 8 | static_cast<unsigned char>(pending_[field.offset + index]);
  }
  std::int64_t size = static_cast<std::int64_t>(value) + field.adjust;
  if (field.countsFollowing) size += static_cast<std::int64_t>(field.offset + field.width);
  // A size that does not even cover the field is taken as the field's end: the request is the
  // header alone, and the rules see what it holds.
  return static_cast<std::size_t>(
      std::max<std::int64_t>(size, static_cast<std::int64_t>(field.offset + field.width)));
}

void Framer::TakeSized(char byte, Clock::time_point, std::vector<Frame>& out) {
  if (discarding_) {
    if (--skipLeft_ == 0) Emit(Frame::Kind::Overlong, {}, out);
    return;
  }
  pending_ += byte;
  if (const auto* fixed = std::get_if<FixedLength>(&framing_.how)) {
    if (pending_.size() == fixed->bytes) Emit(Frame::Kind::Request, {}, out);
    return;
  }
  if (wanted_ == 0) {
    const auto size = SizeFromField();
    if (!size) return;
    wanted_ = *size;
    if (wanted_ > framing_.limit) {
      // Skip the declared request without keeping it.
      discarding_ = true;
      skipLeft_ = wanted_ - pending_.size();
      pending_.clear();
      if (skipLeft_ == 0) Emit(Frame::Kind::Overlong, {}, out);
      return;
    }
  }
  if (pending_.size() == wanted_) Emit(Frame::Kind::Request, {}, out);
}

void Framer::Emit(Frame::Kind kind, std::string end, std::vector<Frame>& out) {
  Frame frame;
  frame.kind = kind;
  frame.size = seen_;
  frame.last = last_.value_or(Clock::time_point{});
  if (kind == Frame::Kind::Request) {
    frame.bytes = std::move(pending_);
    frame.end = std::move(end);
    ++counts_.requests;
  } else if (kind == Frame::Kind::Overlong) {
    ++counts_.overlong;
  } else {
    ++counts_.incomplete;
  }
  out.push_back(std::move(frame));
  pending_.clear();
  seen_ = 0;
  discarding_ = false;
  skipLeft_ = 0;
  wanted_ = 0;
  last_.reset();
}

}  // namespace brannoc::answer
