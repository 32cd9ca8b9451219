// Tells which of the known messages a received message is, and where it differs from it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brannoc::monitor {

// A known message: its name, such as "Dravel", and its exact bytes.
struct NamedMessage {
  std::string name;
  std::string bytes;
};

// One run of differing bytes: the known message has `expected` at `expectedOffset` where the
// received one has `got` at `gotOffset`. Either side may be empty: bytes missing or bytes extra.
struct ByteDiff {
  std::size_t expectedOffset = 0;
  std::size_t gotOffset = 0;
  std::string expected;
  std::string got;

  friend bool operator==(const ByteDiff&, const ByteDiff&) = default;
};

enum class MatchKind { Exact, Near, Unknown };

// What a message was taken for.
struct Naming {
  MatchKind kind = MatchKind::Unknown;
  // The known message's name; empty for Unknown.
  std::string name;
  // How many bytes were changed, missing or extra (0 for Exact), and where; empty for Unknown.
  std::size_t edits = 0;
  std::vector<ByteDiff> diffs;
};

// At most this many edits, and no more than one for every four bytes of the known message, still
// name a message as a changed copy of a known one.
inline constexpr std::size_t kDefaultMaxEdits = 8;

// Names messages after a fixed list of known ones.
class MessageNamer {
 public:
  explicit MessageNamer(std::vector<NamedMessage> references,
                        std::size_t maxEdits = kDefaultMaxEdits);

  // Exact when `bytes` equal a known message (the first such in the list). Otherwise Near for the
  // known message reached by the fewest single-byte edits (a byte changed, missing or extra; the
  // earlier in the list on a tie), when that number is at most maxEdits and at most a quarter of
  // that message's length. Otherwise Unknown. The diffs prefer a changed byte to a missing one
  // plus an extra one. Costs about (length x (2 maxEdits + 1)) steps for each known message whose
  // length is within maxEdits of the received one, and nothing for the others.
  Naming Name(std::string_view bytes) const;

  const std::vector<NamedMessage>& References() const { return references_; }

 private:
  std::vector<NamedMessage> references_;
  std::size_t maxEdits_;
};

// "Dravel, exact", "Dravel, differs in 2 bytes" or "unknown".
std::string Describe(const Naming& naming);

}  // namespace brannoc::monitor
