#include "cli/monitor/splitter.h"

#include <algorithm>
#include <utility>

#include "platform/serial/wire_frame.h"

namespace brannoc::monitor {

std::optional<LineFrame> ParseFrame(std::string_view frameCode, int baud) {
  if (frameCode.size() < 2 || frameCode.size() > 3) return std::nullopt;
  LineFrame frame;
  frame.baud = baud;
  if (frameCode[0] < '5' || frameCode[0] > '8') return std::nullopt;
  frame.dataBits = frameCode[0] - '0';
  const std::string_view parityLetters = serial::kParityLetters;
  const std::size_t parity = parityLetters.find(frameCode[1]);
  if (parity == std::string_view::npos) return std::nullopt;
  frame.parity = parity != serial::NOPARITY;
  if (frameCode.size() == 3) {
    if (frameCode[2] != '1' && frameCode[2] != '2') return std::nullopt;
    frame.stopBits = frameCode[2] - '0';
  }
  return frame;
}

namespace {

// Character times are worked out in nanoseconds and rounded up to whole microseconds, so that a
// gap is never shorter than the time it stands for.
std::chrono::microseconds CharacterTimes(const LineFrame& frame, int halves) {
  const long long bits = serial::WireBits({frame.dataBits, frame.parity, frame.stopBits});
  const long long baud = std::max(frame.baud, 1);
  const long long nanoseconds = (bits * halves * 1'000'000'000LL / 2 + baud - 1) / baud;
  return std::chrono::microseconds((nanoseconds + 999) / 1000);
}

}  // namespace

std::chrono::microseconds CharacterTime(const LineFrame& frame) {
  return CharacterTimes(frame, 2);
}

std::chrono::microseconds DefaultQuietGap(const LineFrame& frame, std::chrono::microseconds floor) {
  return std::max(CharacterTimes(frame, 7), floor);
}

MessageSplitter::MessageSplitter(SplitterOptions options) : options_(options) {
  options_.maxLength = std::max<std::size_t>(options_.maxLength, 1);
}

std::vector<Message> MessageSplitter::Feed(std::string_view bytes, TimePoint at) {
  std::vector<Message> ended;
  if (auto quiet = Flush(at)) ended.push_back(std::move(*quiet));
  while (!bytes.empty()) {
    if (!pending_) pending_ = Message{{}, at, at, false};
    Message& message = *pending_;
    const std::size_t room = options_.maxLength - message.bytes.size();
    const std::size_t taken = std::min(room, bytes.size());
    message.bytes.append(bytes.substr(0, taken));
    message.last = std::max(message.last, at);
    bytes.remove_prefix(taken);
    if (message.bytes.size() == options_.maxLength) {
      message.cut = true;
      ended.push_back(std::move(message));
      pending_.reset();
    }
  }
  return ended;
}

std::optional<Message> MessageSplitter::Flush(TimePoint now) {
  const auto deadline = NextDeadline();
  if (!deadline || now < *deadline) return std::nullopt;
  return Finish();
}

std::optional<Message> MessageSplitter::Finish() {
  return std::exchange(pending_, std::nullopt);
}

std::optional<TimePoint> MessageSplitter::NextDeadline() const {
  if (!pending_) return std::nullopt;
  return pending_->last + options_.gap;
}

}  // namespace brannoc::monitor
