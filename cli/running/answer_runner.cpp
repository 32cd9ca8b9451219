#include "cli/running/answer_runner.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "cli/process/exit_status.h"
#include "cli/running/due_ticks.h"
#include "cli/running/exchange_report.h"
#include "cli/running/tick_wait.h"
#include "platform/serial/wire_frame.h"

namespace brannoc::cli {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::nanoseconds;

using Engine = AnsweringEngine;

Engine MakeEngine(Answers answers, const LineSettings& line, Steady::time_point start) {
  const auto baud = static_cast<std::uint32_t>(line.baudRate);
  const auto bits = static_cast<unsigned>(serial::WireBits(line.frame));
  const auto wallStart = std::chrono::system_clock::now();
  if (auto* rules = std::get_if<answer::Rules>(&answers))
    return Engine(std::in_place_type<answer::Line>, std::move(*rules), baud, bits, start,
                  wallStart);
  auto& declaration = std::get<modbus::LineDeclaration>(answers);
  const auto timing = modbus::TimingFor(baud, bits, declaration.silenceFloor);
  return Engine(std::in_place_type<modbus::ModbusLine>, std::move(declaration), timing, start,
                wallStart);
}

// Hands `fresh` to the engine when it is of the engine's kind; false otherwise.
bool Reload(Engine& engine, Answers fresh) {
  if (auto* rules = std::get_if<answer::Rules>(&fresh)) {
    auto* line = std::get_if<answer::Line>(&engine);
    if (line) line->Reload(std::move(*rules));
    return line != nullptr;
  }
  auto* line = std::get_if<modbus::ModbusLine>(&engine);
  if (line) line->Reload(std::get<modbus::LineDeclaration>(std::move(fresh)));
  return line != nullptr;
}

// The words of a reload taken up.
std::string ReloadWords(const Answers& answers) {
  if (const auto* rules = std::get_if<answer::Rules>(&answers))
    return "rules reloaded from " + rules->source;
  return "Modbus declaration reloaded";
}

// The engine's counts as a report gives them.
std::variant<RulesCounts, modbus::Counters> CountsOf(const Engine& engine) {
  if (const auto* line = std::get_if<answer::Line>(&engine))
    return RulesCounts{line->Counts(), line->Framing()};
  return std::get<modbus::ModbusLine>(engine).Counts();
}

// The reply an exchange asks to write, or nullopt.
std::optional<std::string> ReplyToWrite(const answer::Exchange& exchange) {
  return exchange.reply;
}
std::optional<std::string> ReplyToWrite(const modbus::Exchange& exchange) {
  if (exchange.reply.empty()) return std::nullopt;
  return exchange.reply;
}

// A reply waiting for its time.
struct Pending {
  ExchangeRecord record;
  Steady::time_point last;  // the request's last byte
  Steady::time_point due;   // never before the reply to the request before it
  std::optional<std::string> reply;
};

}  // namespace

std::string RequestBytes(const ExchangeRecord& record) {
  if (const auto* e = std::get_if<answer::Exchange>(&record.exchange)) return e->request + e->end;
  return std::get<modbus::Exchange>(record.exchange).request;
}

std::optional<std::string_view> ReplyBytes(const ExchangeRecord& record) {
  if (const auto* e = std::get_if<answer::Exchange>(&record.exchange)) {
    if (!e->reply) return std::nullopt;
    return std::string_view(*e->reply);
  }
  const std::string& reply = std::get<modbus::Exchange>(record.exchange).reply;
  if (reply.empty()) return std::nullopt;
  return std::string_view(reply);
}

bool WriteFailed(const ExchangeRecord& record) {
  return record.write && record.write->failedCall != SerialCall::None;
}

bool ReplyWritten(const ExchangeRecord& record) {
  return record.write && record.write->failedCall == SerialCall::None;
}

int ExitStatusOf(const AnswerReport& report) {
  return report.replyFailures > 0 || report.ticks.failed > 0 || report.neverOpened ||
                 !report.failure.empty() || !report.portError.empty()
             ? kSomeFailed
             : kAllSent;
}

LineValues HeldForTheRun(LineValues values) {
  values.controls.hold = true;
  return values;
}

AnswerRunner::AnswerRunner(const LineValues& values, Answers answers, std::optional<Schedule> ticks,
                           ExchangeReport onExchange, LineRunner::TickReport onTick,
                           EventReport onEvent, serial::SerialApi& api)
    : values_(HeldForTheRun(values)),
      answers_(std::move(answers)),
      ticks_(std::move(ticks)),
      onExchange_(std::move(onExchange)),
      onTick_(std::move(onTick)),
      onEvent_(std::move(onEvent)),
      api_(api) {}

AnswerReport AnswerRunner::Run(const std::stop_token& stop, const std::stop_token& abandon,
                               const ReloadSource& reload) {
  [[maybe_unused]] const PreciseWakeups precise;
  AnswerReport report;
  const LineSettings& line = values_.line;
  const Steady::time_point start = ticks_ && ticks_->start ? *ticks_->start : Steady::now();
  Engine engine = MakeEngine(answers_, line, start);
  // The control reaches the engine between the thread's own uses of it, each under `held`.
  const auto held = [this] { return control_ ? control_->Hold() : std::unique_lock<std::mutex>(); };
  const auto silenced = [this] { return control_ && control_->Silenced(); };
  if (control_) control_->Attach(&engine);
  struct Detach {
    LineControl* control;
    ~Detach() {
      if (control) control->Attach(nullptr);
    }
  } const detach{control_.get()};
  WholeRunPeriods turnarounds(nanoseconds::zero());
  // Exchanges in the order their requests arrived, each due no sooner than the one before it, so
  // that an asker never reads a reply before the reply to its earlier request; those without a
  // reply wait their turn too, so that they are reported in the order they end.
  std::deque<Pending> pending;
  std::uint64_t requests = 0;
  std::optional<DueTicks> ticks;
  std::optional<DueTick> nextTick;
  std::uint64_t tickIndex = 0;
  if (ticks_) nextTick = ticks.emplace(*ticks_).Next(0);
  AnsweringPort port(values_, stop, abandon, wake_, onEvent_, api_);
  std::string bytes;

  const auto publish = [&](const ExchangeRecord& record) {
    if (onExchange_) onExchange_(record);
    if (control_) control_->Reported();
  };
  const auto writeDueReplies = [&](Steady::time_point now) {
    while (!pending.empty() && pending.front().due <= now && !stop.stop_requested()) {
      Pending due = std::move(pending.front());
      pending.pop_front();
      if (due.reply) {
        const Steady::time_point began = Steady::now();
        due.record.write = port.Write(*due.reply);
        if (WriteFailed(due.record)) {
          ++report.replyFailures;
        } else {
          due.record.turnaround = began - due.last;
          turnarounds.Add(*due.record.turnaround);
          ++report.replies;
        }
      }
      publish(due.record);
    }
  };
  const auto publishTick = [&](const TickRecord& record) {
    ++report.ticks.ticks;
    CountResult(report.ticks, record.outcome.result);
    if (onTick_) onTick_(record);
  };
  const auto runDueTick = [&](Steady::time_point now) {
    if (!nextTick || start + nextTick->due > now) return;
    if (silenced()) {  // it passes unsent, as from an instrument switched off
      nextTick = ticks->Next(++tickIndex);
      return;
    }
    TickRecord record{
        .index = tickIndex, .due = nextTick->due, .started = now - start, .outcome = {}};
    record.outcome = port.Tick(sender_, std::move(nextTick->message));
    record.duration = Steady::now() - now;
    if (ticks_->replay) record.lateness = record.started - record.due;
    publishTick(record);
    // What fell due while this tick went out is skipped as on a line that only ticks.
    ++tickIndex;
    nextTick = ticks->SkipLate(
        tickIndex, ticks->Next(tickIndex), start, Steady::now(), stop,
        [&](std::uint64_t index, const DueTick& late) {
          TickRecord skipped{
              .index = index, .due = late.due, .started = late.due, .outcome = SkippedTick(line)};
          skipped.outcome.startedAt = WallTime(start + late.due);
          publishTick(skipped);
        });
  };
  const auto take = [&](auto exchanges) {
    for (auto& exchange : exchanges) {
      Pending next{.record = {},
                   .last = exchange.requestEnd,
                   .due = exchange.requestEnd,
                   .reply = ReplyToWrite(exchange)};
      if (next.reply) next.due = exchange.SendAt();
      if (!pending.empty()) next.due = std::max(next.due, pending.back().due);
      next.record.index = requests++;
      next.record.arrivedAt = WallTime(exchange.requestEnd);
      next.record.exchange = std::move(exchange);
      if (control_) control_->Taken(next.due);
      pending.push_back(std::move(next));
    }
  };

  for (;;) {
    if (stop.stop_requested()) {
      report.stopped = true;
      break;
    }
    // A line whose ticks have ended (their count, their length, a replay's end) ends once the
    // replies it owes are written.
    if (ticks_ && !nextTick && pending.empty()) break;
    if (reload) {
      if (auto fresh = reload()) {
        const std::string words = ReloadWords(*fresh);
        bool reloaded = false;
        {
          const auto lock = held();
          reloaded = Reload(engine, std::move(*fresh));
        }
        if (reloaded) {
          ++report.reloads;
          if (onEvent_) onEvent_({LineEvent::Kind::RulesReloaded, words});
        }
      }
    }
    writeDueReplies(Steady::now());
    runDueTick(Steady::now());

    // Sleep in the read until the first of: a reply due, a tick due, the engine's silence, the
    // longest wait.
    Steady::time_point wake = Steady::now() + AnsweringPort::kLongestWait;
    if (!pending.empty()) wake = std::min(wake, pending.front().due);
    if (nextTick) wake = std::min(wake, start + nextTick->due);
    {
      const auto lock = held();
      if (const auto silence = std::visit([](const auto& e) { return e.WakeAt(); }, engine))
        wake = std::min(wake, *silence);
    }
    const AnsweringPort::Arrival arrival = port.ReadUntil(wake, bytes);
    if (!arrival.hopeless.empty()) {
      report.portError = arrival.hopeless;
      break;
    }
    if (silenced()) bytes.clear();  // heard by nobody
    const auto lock = held();
    std::visit(
        [&](auto& e) {
          // What was on its way when the port failed is cut there: the bytes after the port opens
          // again never complete it.
          if (arrival.failed)
            take(e.Cut());
          else if (!bytes.empty())
            take(e.Feed(bytes, arrival.at));
          else
            take(e.Wake(arrival.at));
        },
        engine);
  }
  // Every request that arrived is reported: those whose reply was still waiting for its time as
  // not sent.
  for (Pending& left : pending) {
    if (left.reply) {
      left.record.unsent = true;
      ++report.unsent;
    }
    publish(left.record);
  }
  port.Close();
  {
    const auto lock = held();
    report.counts = CountsOf(engine);
  }
  report.readFailures = port.ReadFailures();
  // Tried and failed every time: a line stopped before its first try never failed.
  report.neverOpened = !port.EverOpened() && port.ReadFailures() > 0;
  report.turnaround = turnarounds.Summarize();
  if (ticks) report.failure = ticks->Failure();
  return report;
}

}  // namespace brannoc::cli
