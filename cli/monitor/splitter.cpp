/*
 * Holds at most one pending message, which ends by quiet time or by length. Feed first has Wake
 * end a message whose deadline from WakeAt has passed, then appends the new bytes and cuts at the
 * limit. Wake ends a message through Finish, which empties the pending slot.
 */
#include "cli/monitor/splitter.h"

#include <algorithm>
#include <utility>

#include "platform/serial/wire_frame.h"

namespace brannoc::monitor {

namespace {

// `halves` half characters on the wire, rounded up to whole microseconds so that a gap is never
// shorter than the time it stands for.
std::chrono::microseconds HalfCharacters(const LineSettings& line, std::uint64_t halves) {
  return std::chrono::ceil<std::chrono::microseconds>(
      serial::WireTime(line.frame, std::max(line.baudRate, 1), halves, 2));
}

}  // namespace

std::chrono::microseconds CharacterTime(const LineSettings& line) {
  return HalfCharacters(line, 2);
}

std::chrono::microseconds DefaultQuietGap(const LineSettings& line,
                                          std::chrono::microseconds floor) {
  // Seven halves are 3.5 characters: at 9600 baud and ten bits a character that is 3646 us, so a 5
  // ms floor wins.
  return std::max(HalfCharacters(line, 7), floor);
}

MessageSplitter::MessageSplitter(SplitterOptions options) : options_(options) {
  options_.maxLength = std::max<std::size_t>(options_.maxLength, 1);
}

std::vector<Message> MessageSplitter::Feed(std::string_view bytes, TimePoint at) {
  std::vector<Message> ended;
  if (auto quiet = Wake(at)) ended.push_back(std::move(*quiet));
  while (!bytes.empty()) {
    if (!pending_) pending_ = Message{{}, at, at, false};
    Message& message = *pending_;
    // Never 0, since a full message leaves at once, so each pass takes a byte. With a limit of 4,
    // ten bytes give two cut messages and leave two pending.
    const std::size_t room = options_.maxLength - message.bytes.size();
    const std::size_t taken = std::min(room, bytes.size());
    message.bytes.append(bytes.substr(0, taken));
    message.last = std::max(message.last, at);
    bytes.remove_prefix(taken);
    if (message.bytes.size() == options_.maxLength) {
      message.cut = true;
      ended.push_back(std::move(message));
      // Moving the message out leaves the optional engaged.
      pending_.reset();
    }
  }
  return ended;
}

std::optional<Message> MessageSplitter::Wake(TimePoint now) {
  const auto deadline = WakeAt();
  if (!deadline || now < *deadline) return std::nullopt;
  return Finish();
}

std::optional<Message> MessageSplitter::Finish() {
  return std::exchange(pending_, std::nullopt);
}

std::optional<TimePoint> MessageSplitter::WakeAt() const {
  if (!pending_) return std::nullopt;
  return pending_->last + options_.gap;
}

}  // namespace brannoc::monitor
