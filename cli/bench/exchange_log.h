// What a line of a bench was asked, kept for the test that drives it: each exchange as the run
// reports it for machines, and the requests nothing of the line knew. Numbered from 0 since the
// last Clear, so that a test can take a mark and ask for what came after it.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/running/answer_runner.h"

namespace brannoc::cli {

class ExchangeLog {
 public:
  // The most exchanges and unmatched requests kept; older ones are let go (their numbers stay
  // taken), so that a bench left running for days holds a bounded amount.
  static constexpr std::size_t kKept = 10'000;

  // Keeps `record`. From the line's thread.
  void Add(const ExchangeRecord& record);
  // The number the next exchange will have.
  std::uint64_t Mark() const;
  // The exchanges numbered `since` or later that are still kept, oldest first
  // (ExchangeJson objects).
  std::vector<nlohmann::ordered_json> Since(std::uint64_t since) const;
  // The requests no rule matched (text lines: the request's visible bytes) or that no slave of
  // the line could serve (Modbus: a request to another slave id, or one answered with exception
  // 01 or 02 that no fault made; its bytes in hex), oldest first.
  std::vector<std::string> Unmatched() const;
  // Forgets everything; numbering starts again at 0.
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::deque<nlohmann::ordered_json> exchanges_;  // the last ones, numbered next_ - size() on
  std::deque<std::string> unmatched_;
};

// The words the log keeps for a request nothing of the line knew; nullopt for any other exchange.
std::optional<std::string> UnmatchedRequest(const ExchangeRecord& record);

}  // namespace brannoc::cli
