/*
 * Keeps the account of each running line and judges from it whether the line is failing. Record,
 * Exchange and PortFailing change the account on the line's own thread; Publish then swaps in a
 * fresh copy, which readers on other threads pick up without a lock. The settings fixed at the
 * start by Watched or WatchedAnswering steer this later: whether a line has an interval decides if
 * its period errors are counted and which quiet limit it is held to. The Watchboard keeps the list
 * of watches, and the control counts, under one mutex.
 */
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
std::string MessageWords(const LineValues& values, const Schedule& schedule) {
  // The order decides: a replay goes before a template, and a template before the format. Other
  // formats serve as an index into the sample messages, and one beyond their end gives an empty
  // text.
  if (schedule.replay) return "replay " + BaseName(schedule.replay->path);
  if (values.messageTemplate) return "template " + BaseName(values.templateFile);
  if (values.format == Special) return "file " + BaseName(values.file);
  const auto messages = SampleMessages();
  const auto index = static_cast<std::size_t>(values.format);
  return index < messages.size() ? std::string(messages[index].name) : std::string();
}

}  // namespace

void Histogram::Add(double seconds, const BucketBounds& bounds) {
  // lower_bound finds the first bound not below `seconds`, so a value equal to a bound falls in
  // that bound's bucket. With kPeriodErrorBounds, 0.003 goes to index 5 (bound 0.005), and 2.0
  // passes all twelve bounds and goes to index 12, the extra bucket.
  const auto bucket = std::ranges::lower_bound(bounds, seconds) - bounds.begin();
  ++buckets[static_cast<std::size_t>(bucket)];
  sum += seconds;
}

std::uint64_t Histogram::Count() const {
  std::uint64_t count = 0;
  for (const std::uint64_t n : buckets) count += n;
  return count;
}

nanoseconds ReplayQuietLimit(const Replay& replay) {
  nanoseconds longest = replay.facts.longestGap;
  if (replay.loop) longest = std::max(longest, replay.facts.loopGap);
  // Worked out in double, so that tripling a long gap can't overflow the integer count. A longest
  // gap of 4 s at speed 2 gives 6 s; one of 0.5 s at speed 1 gives 1.5 s, which the floor raises
  // to 3 s.
  const double scaled = 3 * static_cast<double>(longest.count()) / replay.speed;
  // Clamped far from the clock's limit, as the replay's own offsets are.
  const auto limit = nanoseconds(std::llround(std::min(scaled, 0x1p62)));
  return std::max<nanoseconds>(limit, kReplayQuietFloor);
}

WatchedLine Watched(std::string name, const LineValues& values, const Schedule& schedule) {
  WatchedLine line{.name = std::move(name),
                   .port = values.line.portName,
                   .baud = std::to_string(values.line.baudRate),
                   .frame = FrameName(values.line),
                   .message = MessageWords(values, schedule),
                   .interval = schedule.interval,
                   .replayQuiet = kReplayQuietFloor,
                   .since = system_clock::now()};
  if (schedule.replay) {
    // No interval is how Record and Failing know a replay: they then count no period errors and go
    // by replayQuiet.
    line.interval = std::nullopt;
    line.replayQuiet = ReplayQuietLimit(*schedule.replay);
  }
  return line;
}

WatchedLine WatchedAnswering(std::string name, const LineValues& values,
                             const std::string& rulesFile, const std::optional<Schedule>& ticks) {
  // Without ticks a default Schedule stands in, only so that Watched has something to read; the
  // interval and message it yields are cleared again below.
  WatchedLine line = Watched(std::move(name), values, ticks.value_or(Schedule{}));
  line.rules = BaseName(rulesFile);
  if (!ticks) {
    line.ticks = false;
    line.interval = std::nullopt;
    line.message.clear();
  }
  return line;
}

std::string AnsweredBy(const answer::Exchange& exchange) {
  switch (exchange.by) {
    case answer::Exchange::By::Rule:
      return exchange.ruleName;
    case answer::Exchange::By::ErrorQueue:
      return std::string(answer::ByName(exchange.by));
    case answer::Exchange::By::Nobody:
      break;
  }
  return {};
}

LineCounts LineState::Counts() const {
  LineCounts counts;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto result = static_cast<TickResult>(i);
    // Every result counts as a tick, also one that is neither sent, skipped nor a failure.
    counts.ticks += results[i];
    if (result == TickResult::Sent) counts.sent += results[i];
    if (result == TickResult::Skipped) counts.skipped += results[i];
    if (IsFailure(result)) counts.failed += results[i];
  }
  return counts;
}

bool Failing(const WatchedLine& line, const LineState& state, system_clock::time_point now) {
  if (state.portFailing) return true;
  if (state.recent.Size() > 0 && IsFailure(state.recent.Last().result)) return true;
  // This has to come before the quiet check: a line that only answers has no interval either, and
  // would otherwise be held to replayQuiet like a replay.
  if (!line.ticks) return false;
  // With an interval of 1000 ms the line fails once more than 3 s have passed since its last sent
  // tick started; at exactly 3 s it does not yet. A line that never sent is measured from its own
  // start.
  const nanoseconds quiet = line.interval ? 3 * nanoseconds(*line.interval) : line.replayQuiet;
  return now - state.lastSent.value_or(line.since) > quiet;
}

LineWatch::LineWatch(WatchedLine line)
    : line_(std::move(line)), published_(std::make_shared<const LineState>()) {}

void LineWatch::Record(const TickRecord& record) {
  const TickOutcome& outcome = record.outcome;
  // Must be read before the push below, after which Last() is this very outcome. The first tick
  // has none before it, counts as a change and is published at once.
  const bool sameAsBefore =
      state_.recent.Size() > 0 && state_.recent.Last().result == outcome.result;
  ++state_.results[static_cast<std::size_t>(outcome.result)];
  state_.bytesSent += outcome.bytesWritten;
  if (outcome.result == TickResult::Sent) state_.lastSent = outcome.startedAt;
  if (record.period && line_.interval) {
    // The sign is kept for the recent errors but dropped for the histogram. A period of 1012 ms on
    // a 1000 ms interval pushes +12 and counts 0.012 s under the bound 0.025; one of 988 ms pushes
    // -12 and lands in the same bucket.
    const nanoseconds error = *record.period - nanoseconds(*line_.interval);
    state_.periodError.Add(Seconds(error < nanoseconds::zero() ? -error : error),
                           kPeriodErrorBounds);
    state_.periodErrors.Push(static_cast<float>(duration<double, std::milli>(error).count()));
  }
  if (record.lateness) {
    state_.lateness.Add(Seconds(*record.lateness), kLatenessBounds);
    state_.latenesses.Push(
        static_cast<float>(duration<double, std::milli>(*record.lateness).count()));
  }
  if (outcome.result != TickResult::Skipped)
    state_.tickDuration.Add(Seconds(record.duration), kTickDurationBounds);
  state_.recent.Push(outcome);
  PublishSoon(!sameAsBefore);
}

void LineWatch::Exchange(const ExchangeRecord& record) {
  if (const auto* exchange = std::get_if<answer::Exchange>(&record.exchange)) {
    // The map makes a row of zeros the first time a name is seen, so nothing has to be registered
    // beforehand.
    ++state_.requests[AnsweredBy(*exchange)][static_cast<std::size_t>(exchange->outcome)];
    for (const std::string& rule : exchange->tooComplex) ++state_.tooComplex[rule];
  } else {
    const auto& piece = std::get<modbus::Exchange>(record.exchange);
    const std::string function = piece.function ? modbus::FunctionName(*piece.function) : "";
    ++state_.modbusRequests[function][static_cast<std::size_t>(piece.outcome)];
  }
  if (WriteFailed(record)) ++state_.replyFailures;
  // Only replies that were written count here, so a failed write adds to replyFailures without
  // bending the times.
  if (record.turnaround && ReplyWritten(record))
    state_.turnaround.Add(Seconds(*record.turnaround), kTurnaroundBounds);
  // Every exchange: requests come when the asker asks, and the last of a burst may be the last
  // for a long while.
  Publish();
}

void LineWatch::PortFailing(bool failing) {
  state_.portFailing = failing;
  Publish();
}

void LineWatch::PublishSoon(bool changed) {
  const steady_clock::time_point now = steady_clock::now();
  // With equal results every 10 ms, about one tick in ten is published, and the last few stay
  // unseen until the next Record or the Publish at the line's end. Only this method moves
  // publishedAt_, so a direct Publish does not put off the next one.
  if (changed || now - publishedAt_ >= kPublishEvery) {
    Publish();
    publishedAt_ = now;
  }
}

void LineWatch::Publish() {
  // Readers holding the older copy keep it alive through their own pointer. The new copy is
  // complete before the store, so no reader sees a half-changed account.
  published_.store(std::make_shared<const LineState>(state_));
}

std::shared_ptr<LineWatch> Watchboard::Add(WatchedLine line) {
  // Made before the lock is taken, to hold the mutex only for the push. The caller gets the
  // pointer that can write; the list keeps a const one.
  auto watch = std::make_shared<LineWatch>(std::move(line));
  const std::lock_guard lock(mutex_);
  lines_.push_back(watch);
  return watch;
}

void Watchboard::Remove(const LineWatch* watch) {
  const std::lock_guard lock(mutex_);
  // Compares by address, so two lines of the same name stay distinct, and an unknown watch removes
  // nothing. A reader that has already copied the list keeps the watch alive until it lets go.
  std::erase_if(lines_, [watch](const auto& line) { return line.get() == watch; });
}

std::vector<std::shared_ptr<const LineWatch>> Watchboard::Lines() const {
  // Copies the pointers only, so that the caller can walk the lines without holding the mutex.
  const std::lock_guard lock(mutex_);
  return lines_;
}

void Watchboard::CountControl(const std::string& command, const std::string& outcome) {
  const std::lock_guard lock(mutex_);
  ++controls_[{command, outcome}];
}

std::map<std::pair<std::string, std::string>, std::uint64_t> Watchboard::ControlCounts() const {
  const std::lock_guard lock(mutex_);
  return controls_;
}

}  // namespace brannoc::cli
