// Asking a run over its control socket: one request, one answer, every step bounded in time.
#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace brannoc::cli {

// The longest answer line taken: an exchange log can be long, but not endless.
inline constexpr std::size_t kMostAnswerBytes = 64 * 1024 * 1024;

// Where asking failed.
enum class AskStep {
  Connect,      // no connection: `systemError` says why
  Send,         // the request could not be written: `systemError`
  Receive,      // the answer could not be read: `systemError`
  TimedOut,     // the whole exchange took longer than it was given
  Closed,       // the run closed the connection before a whole answer
  NotAnAnswer,  // what came is no answer: `detail` says how
  Unavailable,  // this build has no control socket
};

struct AskFailure {
  std::string path;
  AskStep step = AskStep::Connect;
  int systemError = 0;
  std::string detail;
  std::chrono::milliseconds patience{};  // for TimedOut
};

// Connects to the control socket at `path`, sends `request` on one line and reads one answer
// line, all within `patience`. The answer is a JSON object with a boolean "ok".
std::variant<nlohmann::ordered_json, AskFailure> AskControl(const std::string& path,
                                                            const nlohmann::ordered_json& request,
                                                            std::chrono::milliseconds patience);

// An answer line read: the object, or NotAnAnswer.
std::variant<nlohmann::ordered_json, AskFailure> ReadAnswer(const std::string& path,
                                                            std::string_view line);

// The failure in words, with what to check: "cannot reach the control socket /x: ...".
std::string DescribeAskFailure(const AskFailure& failure);

}  // namespace brannoc::cli
