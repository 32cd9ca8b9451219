#include "transmit/modbus/frame_finder.h"

#include <algorithm>

namespace brannoc::modbus {

FrameFinder::FrameFinder(std::chrono::nanoseconds silence, std::chrono::nanoseconds character,
                         SlaveIds owned)
    : silence_(silence), character_(character), owned_(owned) {}

// What the bytes from `offset` can be. A frame of a known shape is decided once its length is in;
// a request whose function has no known length stays undecided until silence, except while hunting
// (then only frames that prove themselves by length and CRC are taken).
FrameFinder::Candidate FrameFinder::Judge(std::size_t offset, bool hunting) const {
  const std::string_view view = std::string_view(pending_).substr(offset);
  if (view.size() < 2) return {Verdict::Undecided};
  const auto id = static_cast<std::uint8_t>(view[0]);
  const auto code = static_cast<std::uint8_t>(view[1]);

  Candidate wrong;
  bool undecided = false;
  // The frame of `shape` at `offset`, if it is one; notes why not otherwise.
  const auto tryShape = [&](const Shape& shape, Piece::Kind kind) -> std::optional<Candidate> {
    if (view.size() < shape.Known()) {
      undecided = true;
      return std::nullopt;
    }
    const std::size_t length = shape.Length(view);
    if (length < kFrameOverhead || length > kMaxFrame) return std::nullopt;
    if (view.size() < length) {
      undecided = true;
      return std::nullopt;
    }
    if (CrcHolds(view.substr(0, length))) return Candidate{Verdict::Frame, kind, length};
    if (!wrong.measured) wrong = Candidate{Verdict::Wrong, Piece::Kind::BadCrc, length, true};
    return std::nullopt;
  };

  if (expected_ && id == expected_->id) {
    const FunctionInfo* info = FindFunction(code);
    if (code == expected_->function && info)
      if (auto reply = tryShape(info->reply, Piece::Kind::Reply)) return *reply;
    if (code == (expected_->function | kExceptionBit))
      if (auto reply = tryShape(Shape{kExceptionFrame}, Piece::Kind::Reply)) return *reply;
  }
  if (id <= kLastSlaveId && code != 0 && code < kExceptionBit) {
    if (const FunctionInfo* info = FindFunction(code)) {
      if (auto request = tryShape(info->request, Piece::Kind::Request)) return *request;
    } else if (!hunting && view.size() <= kMaxFrame) {
      undecided = true;
    }
  }
  if (undecided) return {Verdict::Undecided};
  return wrong;
}

void FrameFinder::Emit(std::vector<Piece>& out, Piece::Kind kind, std::size_t length) {
  // Bytes after the piece arrived after it: one character each, at most.
  const auto after = static_cast<std::int64_t>(pending_.size() - length);
  Piece piece{kind, pending_.substr(0, length), last_ - character_ * after};
  pending_.erase(0, length);

  expected_.reset();
  if (kind == Piece::Kind::Request) {
    const auto id = static_cast<std::uint8_t>(piece.bytes[0]);
    const auto code = static_cast<std::uint8_t>(piece.bytes[1]);
    if (id != kBroadcast && !owned_[id]) expected_ = Expected{id, code};
  }
  out.push_back(std::move(piece));
}

void FrameFinder::Cut(std::vector<Piece>& out) {
  while (!pending_.empty()) {
    if (!hunting_) {
      const Candidate found = Judge(0, false);
      if (found.verdict == Verdict::Undecided) return;
      if (found.verdict == Verdict::Frame) {
        Emit(out, found.kind, found.length);
      } else if (found.measured) {
        Emit(out, Piece::Kind::BadCrc, found.length);
        hunting_ = true;
      } else {
        hunting_ = true;
      }
      continue;
    }
    bool took = false;
    for (std::size_t offset = 0; offset + 1 < pending_.size() && !took; ++offset) {
      const Candidate found = Judge(offset, true);
      if (found.verdict != Verdict::Frame) continue;
      if (offset > 0) Emit(out, Piece::Kind::Garbage, offset);
      Emit(out, found.kind, found.length);
      hunting_ = false;
      took = true;
    }
    if (!took) {
      // No frame is longer than kMaxFrame, so older bytes can never start one.
      if (pending_.size() > kMaxFrame) Emit(out, Piece::Kind::Garbage, pending_.size() - kMaxFrame);
      return;
    }
  }
}

void FrameFinder::Settle(std::vector<Piece>& out) {
  if (pending_.empty()) return;
  Piece::Kind kind = Piece::Kind::Garbage;
  if (!hunting_) {
    const bool unmeasured = pending_.size() >= 2 &&
                            !FindFunction(static_cast<std::uint8_t>(pending_[1])) &&
                            Judge(0, false).verdict == Verdict::Undecided;
    if (!unmeasured || pending_.size() < kFrameOverhead)
      kind = Piece::Kind::Short;
    else
      kind = CrcHolds(pending_) ? Piece::Kind::Request : Piece::Kind::BadCrc;
  }
  Emit(out, kind, pending_.size());
  hunting_ = false;
}

std::vector<Piece> FrameFinder::Feed(std::string_view bytes, Instant at) {
  std::vector<Piece> out;
  if (bytes.empty()) return out;
  if (!pending_.empty()) {
    const Instant firstByte = at - character_ * static_cast<std::int64_t>(bytes.size() - 1);
    if (firstByte - last_ >= silence_) {
      // A late burst that completes the pending frame with a good CRC belongs to it: adapters
      // hold bytes back for longer than any silence. Anything else is settled first.
      const std::size_t before = pending_.size();
      pending_ += bytes;
      const bool completes = !hunting_ && Judge(0, false).verdict == Verdict::Frame;
      pending_.resize(before);
      if (!completes) Settle(out);
    }
  }
  pending_ += bytes;
  last_ = at;
  Cut(out);
  return out;
}

bool FrameFinder::AwaitsRest() const {
  return !hunting_ && pending_.size() >= 2 &&
         FindFunction(static_cast<std::uint8_t>(pending_[1])) != nullptr &&
         Judge(0, false).verdict == Verdict::Undecided;
}

std::optional<Instant> FrameFinder::WakeAt() const {
  if (pending_.empty()) return std::nullopt;
  const std::chrono::nanoseconds wait =
      AwaitsRest() ? std::max<std::chrono::nanoseconds>(silence_, kLateBurstWait) : silence_;
  return last_ + wait;
}

std::vector<Piece> FrameFinder::Wake(Instant now) {
  std::vector<Piece> out;
  const auto wake = WakeAt();
  if (wake && now >= *wake) Settle(out);
  return out;
}

std::vector<Piece> FrameFinder::Cut() {
  std::vector<Piece> out;
  Settle(out);
  return out;
}

void FrameFinder::Reload(std::chrono::nanoseconds silence, SlaveIds owned) {
  silence_ = silence;
  owned_ = owned;
  if (expected_ && owned_[expected_->id]) expected_.reset();
}

}  // namespace brannoc::modbus
