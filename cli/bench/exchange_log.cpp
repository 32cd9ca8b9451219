/*
 * Keeps a line's latest exchanges and the requests it did not know in two bounded queues, under
 * one mutex shared by the thread that adds and those that read. Add numbers each exchange from a
 * running counter, Mark hands that counter out, and Since turns a mark back into a position in the
 * queue.
 */
#include "cli/bench/exchange_log.h"

#include <algorithm>

#include "cli/running/exchange_report.h"

namespace brannoc::cli {

std::optional<std::string> UnmatchedRequest(const ExchangeRecord& record) {
  if (const auto* text = std::get_if<answer::Exchange>(&record.exchange)) {
    if (text->outcome != answer::Exchange::Outcome::Unmatched) return std::nullopt;
    return VisibleBytes(text->request);
  }
  const auto& modbus = std::get<modbus::Exchange>(record.exchange);
  const bool unknownToUs =
      modbus.outcome == modbus::Outcome::OtherSlave ||
      (modbus.outcome == modbus::Outcome::Exception && modbus.fault == modbus::FaultKind::None &&
       modbus.exception && (*modbus.exception == 1 || *modbus.exception == 2));
  if (!unknownToUs) return std::nullopt;
  return HexBytes(modbus.request);
}

void ExchangeLog::Add(const ExchangeRecord& record) {
  nlohmann::ordered_json json = ExchangeJson(record);
  std::optional<std::string> unmatched = UnmatchedRequest(record);
  // The JSON and the words are made before locking, so readers wait only for the storing.
  const std::lock_guard lock(mutex_);
  json["mark"] = next_++;
  exchanges_.push_back(std::move(json));
  if (exchanges_.size() > kKept) exchanges_.pop_front();
  if (unmatched) {
    unmatched_.push_back(std::move(*unmatched));
    if (unmatched_.size() > kKept) unmatched_.pop_front();
  }
}

std::uint64_t ExchangeLog::Mark() const {
  const std::lock_guard lock(mutex_);
  return next_;
}

std::vector<nlohmann::ordered_json> ExchangeLog::Since(std::uint64_t since) const {
  const std::lock_guard lock(mutex_);
  const std::uint64_t first = next_ - exchanges_.size();
  // With next_ 12000 and 10000 kept, first is 2000: since 500 skips none, 11990 skips 9990 and
  // gives the last 10, and 20000 is capped to give nothing.
  const std::uint64_t skip =
      std::min<std::uint64_t>(std::max(since, first) - first, exchanges_.size());
  return {exchanges_.begin() + static_cast<std::ptrdiff_t>(skip), exchanges_.end()};
}

std::vector<std::string> ExchangeLog::Unmatched() const {
  const std::lock_guard lock(mutex_);
  return {unmatched_.begin(), unmatched_.end()};
}

// A mark taken before this no longer fits: Since(50) stays empty until the new numbering reaches
// 50.
void ExchangeLog::Clear() {
  const std::lock_guard lock(mutex_);
  next_ = 0;
  exchanges_.clear();
  unmatched_.clear();
}

}  // namespace brannoc::cli
