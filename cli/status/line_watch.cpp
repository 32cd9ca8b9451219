#include "cli/status/line_watch.h"

#include <algorithm>
#include <cmath>

#include "transmit/line_settings.h"
#include "transmit/messages.h"

namespace brannoc::cli {
namespace {

using namespace std::chrono;

double Seconds(nanoseconds time) {
  return duration<double>(time).count();
}

// The last part of a path, by its last '/' or '\'.
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What a line sends, in a few words; the file's or template's name only, never their contents.
std::string MessageWords(const LineTexts& texts) {
  if (texts.messageTemplate) return "template " + BaseName(texts.templateFile);
  if (texts.format == Special) return "file " + BaseName(texts.file);
  const auto messages = SampleMessages();
  const auto index = static_cast<std::size_t>(texts.format);
  return index < messages.size() ? std::string(messages[index].name) : std::string();
}

}  // namespace

void Histogram::Add(double seconds, const BucketBounds& bounds) {
  const auto bucket = std::ranges::lower_bound(bounds, seconds) - bounds.begin();
  ++buckets[static_cast<std::size_t>(bucket)];
  sum += seconds;
}

std::uint64_t Histogram::Count() const {
  std::uint64_t count = 0;
  for (const std::uint64_t n : buckets) count += n;
  return count;
}

WatchedLine Watched(std::string name, const LineTexts& texts, milliseconds interval) {
  return WatchedLine{.name = std::move(name),
                     .port = PortName(texts.port),
                     .baud = texts.baud,
                     .frame = texts.frame,
                     .message = MessageWords(texts),
                     .interval = interval,
                     .since = system_clock::now()};
}

LineCounts LineState::Counts() const {
  LineCounts counts;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto result = static_cast<TickResult>(i);
    counts.ticks += results[i];
    if (result == TickResult::Sent) counts.sent += results[i];
    if (result == TickResult::Skipped) counts.skipped += results[i];
    if (IsFailure(result)) counts.failed += results[i];
  }
  return counts;
}

bool Failing(const WatchedLine& line, const LineState& state, system_clock::time_point now) {
  if (state.recent.Size() > 0 && IsFailure(state.recent.Last().result)) return true;
  return now - state.lastSent.value_or(line.since) > 3 * line.interval;
}

LineWatch::LineWatch(WatchedLine line)
    : line_(std::move(line)), published_(std::make_shared<const LineState>()) {}

void LineWatch::Record(const TickRecord& record) {
  const TickOutcome& outcome = record.outcome;
  const bool sameAsBefore =
      state_.recent.Size() > 0 && state_.recent.Last().result == outcome.result;
  ++state_.results[static_cast<std::size_t>(outcome.result)];
  state_.bytesSent += outcome.bytesWritten;
  if (outcome.result == TickResult::Sent) state_.lastSent = outcome.startedAt;
  if (record.period) {
    const nanoseconds error = *record.period - nanoseconds(line_.interval);
    state_.periodError.Add(Seconds(error < nanoseconds::zero() ? -error : error),
                           kPeriodErrorBounds);
    state_.periodErrors.Push(static_cast<float>(duration<double, std::milli>(error).count()));
  }
  if (outcome.result != TickResult::Skipped)
    state_.tickDuration.Add(Seconds(record.duration), kTickDurationBounds);
  state_.recent.Push(outcome);

  const steady_clock::time_point now = steady_clock::now();
  if (!sameAsBefore || now - publishedAt_ >= kPublishEvery) {
    Publish();
    publishedAt_ = now;
  }
}

void LineWatch::Publish() {
  published_.store(std::make_shared<const LineState>(state_));
}

std::shared_ptr<LineWatch> Watchboard::Add(WatchedLine line) {
  auto watch = std::make_shared<LineWatch>(std::move(line));
  const std::lock_guard lock(mutex_);
  lines_.push_back(watch);
  return watch;
}

void Watchboard::Remove(const LineWatch* watch) {
  const std::lock_guard lock(mutex_);
  std::erase_if(lines_, [watch](const auto& line) { return line.get() == watch; });
}

std::vector<std::shared_ptr<const LineWatch>> Watchboard::Lines() const {
  const std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace brannoc::cli
