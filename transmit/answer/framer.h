// Cutting requests out of the byte stream a line receives. A framer is fed the bytes of each read
// with the time they arrived and hands back the requests they complete; a caller that waits for
// bytes asks Deadline() how long it may sleep before a silence closes a request. Plain C++: no
// port, no clock of its own (every time is given by the caller).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brannoc::answer {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// The most bytes a request may have unless the framing says otherwise.
inline constexpr std::size_t kDefaultRequestLimit = 4096;

// A request ends at one of these byte sequences (such as "\n", "\r\n" or "\x03"), at the first
// byte that completes one; when several complete there ("\r\n" and "\n"), the longest is the
// end. The end bytes are not part of the request's bytes.
struct EndBytes {
  std::vector<std::string> ends;
  bool operator==(const EndBytes&) const = default;
};

// A request ends when the line has been silent for `gap` after its last byte.
struct SilenceGap {
  Duration gap{};
  bool operator==(const SilenceGap&) const = default;
};

// Every request has exactly `bytes` bytes.
struct FixedLength {
  std::size_t bytes = 0;
  bool operator==(const FixedLength&) const = default;
};

// A request carries its length in a binary field: `width` bytes (1, 2 or 4) at `offset`, most
// significant byte first unless `littleEndian`. The request's size is the field's value plus
// `adjust`, plus offset + width when `countsFollowing` (the field counts the bytes after it).
struct LengthField {
  std::size_t offset = 0;
  std::size_t width = 1;
  bool littleEndian = false;
  bool countsFollowing = true;
  std::int64_t adjust = 0;
  bool operator==(const LengthField&) const = default;
};

struct Framing {
  std::variant<EndBytes, SilenceGap, FixedLength, LengthField> how = EndBytes{{"\n"}};
  // Requests longer than this are dropped and counted, never buffered whole.
  std::size_t limit = kDefaultRequestLimit;
  // With end bytes, a fixed length or a length field: a partial request left silent this long is
  // dropped (counted as incomplete), so that a line resynchronises after noise. Zero: never.
  Duration idleDrop{};
  bool operator==(const Framing&) const = default;
};

// The time `characters` characters take on a line of `baud` with `bitsPerCharacter` bits each
// (start, data, parity and stop bits: 10 for 8N1, 11 for 8E1 or 8N2). For gap framing given in
// character times. At most a day; zero for a baud of 0 or no characters.
Duration CharacterTimes(double characters, std::uint32_t baud, unsigned bitsPerCharacter);

// One thing a framer found in the stream.
struct Frame {
  enum class Kind {
    Request,     // a whole request: `bytes`
    Overlong,    // a request longer than the limit, dropped; `size` bytes of it were seen
    Incomplete,  // a partial request dropped after idleDrop of silence; `size` bytes
  };
  Kind kind = Kind::Request;
  std::string bytes;  // the request, without end bytes; empty unless kind is Request
  std::string end;    // the end bytes that closed it (EndBytes framing), as received
  std::size_t size = 0;
  // When its last byte arrived (for a request: what a reply delay is measured from).
  Clock::time_point last;
};

struct FramerCounts {
  std::uint64_t requests = 0;
  std::uint64_t overlong = 0;
  std::uint64_t incomplete = 0;
};

// Cuts requests from a byte stream. Not safe for concurrent use: one per line.
class Framer {
 public:
  // `framing` must be valid (CheckFraming gives no error).
  explicit Framer(Framing framing);

  // Takes the bytes of one read, which arrived at `at` (times never go back), and returns what
  // they complete in order. With a silence gap, a request whose gap had already passed before
  // `at` is closed first (the caller woke late or not at all), timed at its own last byte.
  std::vector<Frame> Feed(std::string_view bytes, Clock::time_point at);

  // When the caller must call Wake (even without bytes) to close or drop a partial request by
  // silence; nullopt when nothing is pending, so the caller may wait for bytes alone.
  std::optional<Clock::time_point> WakeAt() const;

  // Closes a pending request whose silence has passed by `now`: a request (SilenceGap) or a
  // dropped partial one (idleDrop). Nothing before WakeAt.
  std::vector<Frame> Wake(Clock::time_point now);

  // The line was cut (its port failed): a partial request is dropped, counted as incomplete (or
  // overlong, when it already was), so that bytes after the cut never complete it.
  std::vector<Frame> Cut();

  // Goes on under `framing` (valid), as when the rules are read again. The counts go on. Under
  // the same framing the partial request stays, as it is the line's bytes in flight; under
  // another it is dropped as Cut drops it, since its bytes were cut by other rules.
  std::vector<Frame> Reframe(Framing framing);

  // What the framer has found so far.
  const FramerCounts& Counts() const { return counts_; }

  const Framing& Settings() const { return framing_; }

 private:
  void Take(char byte, Clock::time_point at, std::vector<Frame>& out);
  void TakeEnd(char byte, Clock::time_point at, std::vector<Frame>& out);
  void TakeSized(char byte, Clock::time_point at, std::vector<Frame>& out);
  std::optional<std::size_t> SizeFromField() const;
  void Emit(Frame::Kind kind, std::string end, std::vector<Frame>& out);

  Framing framing_;
  FramerCounts counts_;
  std::string pending_;       // the partial request (never more than the limit)
  std::size_t seen_ = 0;      // bytes of the partial request, also those not kept
  bool discarding_ = false;   // an overlong request is being skipped
  std::size_t skipLeft_ = 0;  // length field: bytes still to skip of an overlong request
  std::size_t wanted_ = 0;    // length field: the request's size once its field is read
  std::optional<Clock::time_point> last_;  // the last byte of the partial request
};

// Why a framing cannot be used; nullopt when it can.
std::optional<std::string> CheckFraming(const Framing& framing);

}  // namespace brannoc::answer
