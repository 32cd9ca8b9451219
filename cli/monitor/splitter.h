// Cuts the byte stream of a serial line into messages at the quiet gaps between them.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transmit/line_settings.h"
#include "transmit/template/message_size.h"

namespace brannoc::monitor {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// The time one character takes on the wire at the line's rate and frame (WireTime), rounded up to
// the microsecond. A baud rate below 1 counts as 1.
std::chrono::microseconds CharacterTime(const LineSettings& line);

// The least quiet time that ends a message by default. A pseudo-terminal has no baud rate: a
// sender's write arrives at once, in one or a few reads microseconds apart, so character times
// mean nothing there. 5 ms lies well above those read splits and well below the shortest send
// period of 10 ms, so back-to-back messages from a fast timer still come apart.
inline constexpr std::chrono::microseconds kGapFloor = std::chrono::milliseconds(5);

// The default quiet time that ends a message: 3.5 character times of `frame`, but at least `floor`.
// USB adapters hand bytes on in batches (many wait up to 16 ms for more before they send a short
// batch), which can cut one message into several; pass a larger floor, such as 20 ms, for them.
std::chrono::microseconds DefaultQuietGap(const LineSettings& line,
                                          std::chrono::microseconds floor = kGapFloor);

// One message: the bytes that arrived between two quiet gaps.
struct Message {
  std::string bytes;
  // When the first and the last of its bytes arrived.
  TimePoint first;
  TimePoint last;
  // Whether it was ended at the length limit rather than by a quiet gap; its remainder starts the
  // next message.
  bool cut = false;
};

struct SplitterOptions {
  // A message ends once the line has been quiet for this long or longer.
  std::chrono::microseconds gap =
      DefaultQuietGap({.portName = {}, .baudRate = kDefaultBaud, .frame = {}});
  // A line that never goes quiet would grow one message without end: at this many bytes the
  // message is ended (marked cut) and the next one starts. 0 counts as 1.
  std::size_t maxLength = MaxLineMessage;
};

// Gathers bytes into messages. Every byte fed comes out exactly once, in order, in some message:
// the messages' bytes joined are the bytes fed joined. Times are those the caller gives; a time
// earlier than the one before counts as no quiet at all.
class MessageSplitter {
 public:
  explicit MessageSplitter(SplitterOptions options = {});

  // Takes `bytes` that arrived at `at`. Returns the messages this ends, oldest first: the pending
  // one when the line was quiet for the gap before `at`, and any that reached the length limit.
  // Empty `bytes` only ends the pending message when its gap has passed.
  std::vector<Message> Feed(std::string_view bytes, TimePoint at);

  // When Wake will end the pending message if no byte arrives before; nullopt with none pending,
  // so the caller may wait for bytes alone.
  std::optional<TimePoint> WakeAt() const;

  // Ends and returns the pending message when the line has been quiet for the gap by `now`.
  std::optional<Message> Wake(TimePoint now);

  // Ends and returns the pending message whatever the time, such as when the line closes.
  std::optional<Message> Finish();

  const SplitterOptions& Options() const { return options_; }

 private:
  SplitterOptions options_;
  std::optional<Message> pending_;
};

}  // namespace brannoc::monitor
