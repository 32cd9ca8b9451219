// What the control socket says, apart from how its bytes travel: requests cut into lines, each
// line answered by one JSON object, the answers the transport gives on its own, and the request's
// "id" echoed in every answer.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brannoc::cli {

// What a run does with a well-formed request (a JSON object): its answer, an object with "ok"
// true, or "ok" false with "kind" ("malformed" or "refused") and "error". Called on the control
// server's one thread, so requests are carried out one at a time.
using ControlHandler = std::function<nlohmann::ordered_json(const nlohmann::json& request)>;

// The longest request line taken, without its newline; a longer one is answered as malformed and
// discarded up to its newline.
inline constexpr std::size_t kMostRequestBytes = 64 * 1024;

// The deepest nesting of arrays and objects taken in a request; no command needs more than a few
// levels, and a deeper request is answered as malformed before it is parsed.
inline constexpr std::size_t kMostRequestDepth = 32;

// An answer with "ok" false: {"ok":false,"kind":KIND,"error":WORDS}.
nlohmann::ordered_json FailedAnswer(std::string_view kind, std::string_view words);

// A line longer than kMostRequestBytes, cut short: said once, as soon as it is known.
struct OversizedLine {};

// A connection's bytes cut into request lines at "\n" (a "\r" before it is dropped). Holds at
// most kMostRequestBytes of a line in progress: past that the line is given once as OversizedLine
// and the rest of it, up to its newline, is discarded as it comes.
class RequestLines {
 public:
  using Line = std::variant<std::string, OversizedLine>;

  // Takes bytes as read.
  void Feed(std::string_view bytes);
  // The next whole line, or nullopt until more bytes come.
  std::optional<Line> Next();
  // Whether Next has a line to give.
  bool HasLine() const;
  // At the end of the connection's input: the unended last line, if it has any bytes (a client
  // that writes one request without a newline and closes still gets its answer).
  std::optional<Line> Rest();

 private:
  std::string bytes_;        // read; those before begin_ were given as lines
  std::size_t begin_ = 0;    // where the next line starts in bytes_
  std::size_t scanned_ = 0;  // bytes_ from begin_ to this hold no newline
  bool discarding_ = false;  // dropping an oversized line up to its newline
};

// The answer to one request line: a line that is not JSON, not an object, oversized or nested
// deeper than kMostRequestDepth is answered here as malformed, without `handler`; an object goes to
// `handler`. A handler that throws is answered as refused with its words, and the connection goes
// on. The request's "id", when it has one, is set in the answer.
nlohmann::ordered_json AnswerLine(const RequestLines::Line& line, const ControlHandler& handler);

// The answer as it goes out: JSON on one line (what is not UTF-8 replaced) and "\n".
std::string AnswerText(const nlohmann::ordered_json& answer);

}  // namespace brannoc::cli
