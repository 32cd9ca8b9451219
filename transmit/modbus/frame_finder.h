// Cuts Modbus RTU frames out of the bytes a serial line delivers, on a PC where bytes arrive in
// bursts and a 3.5-character silence cannot be seen reliably.
//
// A request's length follows from its function code (and its byte count for FC 15, 16 and 23), so
// a frame ends when its last byte is in and its CRC holds, whatever the timing. Silence plays a
// part only where the bytes cannot tell: it ends a request whose function has no known length, it
// drops a frame that stopped short, and it resynchronises after garbage. Until silence, bytes
// that are not a frame are searched at every offset for the next frame whose CRC holds.
//
// On a shared line, after a request to a slave the finder does not own, the next frame is first
// taken as that slave's reply (or exception reply), then as a request: so the replies of other
// slaves are recognised and skipped, and a master's retry after a missing reply is still a request.
//
// The caller feeds bytes as they are read, with the time they were read, and asks WakeAt when to
// call Wake if nothing more arrives: there is no thread and no busy waiting here.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transmit/modbus/protocol.h"

namespace brannoc::modbus {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// What a run of bytes on the line turned out to be.
struct Piece {
  enum class Kind {
    Request,  // a request with a good CRC, for any slave id (0 is broadcast)
    Reply,    // a reply from a slave that is not ours, with a good CRC: skipped
    BadCrc,   // a whole frame by its length, but its CRC is wrong
    Short,    // a frame that stopped before its length, followed by silence
    Garbage,  // bytes that are no frame (a bad id or code, or what follows a bad frame)
  };
  Kind kind = Kind::Request;
  std::string bytes;
  // When its last byte was read.
  Instant end;
};

// How long a frame of known length that stopped short waits for the rest (when the line's silence
// is shorter): USB adapters hold bytes back for some milliseconds and deliver the rest of a frame
// as a late burst, which still belongs to it when it completes the frame with a good CRC.
inline constexpr std::chrono::milliseconds kLateBurstWait{50};

// Slave ids a finder owns, as a set: index 1 to 247.
using SlaveIds = std::bitset<256>;

class FrameFinder {
 public:
  // `silence` is LineTiming::silence, `character` LineTiming::character (to tell when the first
  // byte of a burst arrived); `owned` are the ids whose requests the caller answers (replies are
  // never expected from them: a master repeating a write to one of them is a request again).
  FrameFinder(std::chrono::nanoseconds silence, std::chrono::nanoseconds character, SlaveIds owned);

  // Feeds `bytes` that were read at `at` (times never go back). Returns what they complete, in
  // line order. When more than a silence passed since the last bytes, what was pending is settled
  // first as Wake would have.
  std::vector<Piece> Feed(std::string_view bytes, Instant at);

  // When Wake should be called if nothing arrives before: the end of the silence after the last
  // byte, while bytes are pending; nullopt when nothing is pending. A frame of known length that
  // is still short waits at least kLateBurstWait for a late burst.
  std::optional<Instant> WakeAt() const;

  // Applies the silence rule at `now`: once WakeAt has passed, what is pending becomes a request
  // (a function with no known length and a good CRC), a BadCrc (one with a wrong CRC), Short (a
  // frame that stopped early) or Garbage, and the finder is in step again. Returns nothing before
  // then.
  std::vector<Piece> Wake(Instant now);

  // The line was cut (its port failed): what is pending is settled at once, as a silence would,
  // so that bytes after the cut never complete it.
  std::vector<Piece> Cut();

  // Goes on under a reloaded declaration with `silence` and the ids `owned`. The bytes pending
  // are kept, as they are the same line's bytes in flight, and so is the time of the last one.
  // The silence is only ever measured from that byte when the next bytes or a Wake come, and what
  // the pending bytes are found to be so far does not depend on it: so they are judged by the new
  // silence from here on, as if it had been declared when they came (a shorter one may already
  // have passed: WakeAt then says so and the next Wake settles them). A reply awaited from an id
  // now owned is no longer awaited: the next frame from that id is a request.
  void Reload(std::chrono::nanoseconds silence, SlaveIds owned);

 private:
  enum class Verdict { Frame, Wrong, Undecided };
  struct Candidate {
    Verdict verdict = Verdict::Wrong;
    Piece::Kind kind = Piece::Kind::Request;
    std::size_t length = 0;
    bool measured = false;  // a frame of known length was complete and its CRC wrong
  };

  Candidate Judge(std::size_t offset, bool hunting) const;
  void Cut(std::vector<Piece>& out);
  void Settle(std::vector<Piece>& out);
  // Whether the pending bytes are a frame of known length still waiting for its last bytes.
  bool AwaitsRest() const;
  void Emit(std::vector<Piece>& out, Piece::Kind kind, std::size_t length);

  std::chrono::nanoseconds silence_;
  std::chrono::nanoseconds character_;
  SlaveIds owned_;
  std::string pending_;
  Instant last_{};
  // Bytes before pending_ went wrong: frames are searched for at every offset until silence.
  bool hunting_ = false;
  // The slave and function whose reply may come next.
  struct Expected {
    std::uint8_t id;
    std::uint8_t function;
  };
  std::optional<Expected> expected_;
};

}  // namespace brannoc::modbus
