#include "transmit/outcome_log.h"

#include <cstdio>
#include <ctime>

namespace brannoc {

std::string ClockTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto sinceEpoch = time.time_since_epoch();
  const std::time_t seconds = duration_cast<std::chrono::seconds>(sinceEpoch).count();
  const auto millis = duration_cast<milliseconds>(sinceEpoch).count() % 1000;
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(millis < 0 ? millis + 1000 : millis));
  return text;
}

void OutcomeLog::Add(const TickOutcome& outcome) {
  if (outcome.result == TickResult::Sent) ++counts_.sent;
  if (outcome.result == TickResult::Skipped) ++counts_.skipped;
  if (IsFailure(outcome.result)) ++counts_.failed;
  Keep({outcome.startedAt, Describe(outcome)});
}

void OutcomeLog::AddNote(std::string text, std::chrono::system_clock::time_point at) {
  Keep({at, std::move(text)});
}

void OutcomeLog::Keep(Entry entry) {
  recent_.push_back(std::move(entry));
  while (recent_.size() > keep_) recent_.pop_front();
}

}  // namespace brannoc
