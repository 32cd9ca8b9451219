// The control commands that reach an answering line's engine: its values read and set, a fault
// imposed and cleared, and a reset. Each throws CommandRefused for what it cannot do.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "cli/running/line_control.h"

namespace brannoc::cli {

// A command that is not carried out: `malformed` for a request that is wrong in itself (a missing
// or mistyped argument), else refused by the run (an unknown value, a fault the line cannot have).
class CommandRefused : public std::runtime_error {
 public:
  explicit CommandRefused(const std::string& words, bool malformed = false)
      : std::runtime_error(words), malformed_(malformed) {}
  bool Malformed() const { return malformed_; }

 private:
  bool malformed_;
};

// `get`: every value ({"values": {...}}), or the one the request names ({"value": ...}).
nlohmann::ordered_json GetValues(const AnsweringEngine& engine, const nlohmann::json& request);
// `set`: the request's values, all or none.
void SetValues(AnsweringEngine& engine, const nlohmann::json& request);
// `fault`: the request's fault on the next `count` replies (1 when neither is given) or for
// `seconds` from `now`.
void ImposeFault(AnsweringEngine& engine, const nlohmann::json& request,
                 std::chrono::steady_clock::time_point now);
// `clear`
void ClearFault(AnsweringEngine& engine);
// `reset`: the engine as its rules began, at `now`.
void ResetEngine(AnsweringEngine& engine, std::chrono::steady_clock::time_point now);

}  // namespace brannoc::cli
