/*
 * Turns what the lines' threads report into whole lines of text or JSON and gathers them in
 * pending_, which a flusher thread empties into the output. With the journal on, ticks, the
 * summaries of lines that only tick and control announcements are offered to it first, and join
 * pending_ only if it refuses them. mutex_ guards the short append and swap, and writeMutex_ the
 * slow write, so a slow output does not hold up a thread that only appends. Where both are needed,
 * writeMutex_ is taken first.
 */
#include "cli/rig/rig_printer.h"

#include <nlohmann/json.hpp>

#include "cli/process/json_text.h"
#include "cli/running/exchange_report.h"
#include "cli/service/rig_service.h"
#include "cli/service/service_manager.h"

namespace brannoc::cli {
namespace {

using namespace std::chrono;

// {"line": name} followed by the members of `object`.
nlohmann::ordered_json Named(const std::string& name, const nlohmann::ordered_json& object) {
  // An ordered_json keeps its members in the order they were added, so "line" comes out first.
  nlohmann::ordered_json named{{"line", name}};
  for (auto item = object.begin(); item != object.end(); ++item) named[item.key()] = item.value();
  return named;
}

}  // namespace

RigPrinter::RigPrinter(bool json, bool journal, std::ostream& out)
    : json_(json),
      journal_(journal),
      out_(out),
      flusher_([this](const std::stop_token& stop) { FlushUntil(stop); }) {}

void RigPrinter::Tick(const std::string& name, const TickRecord& record) {
  std::string line;
  if (!json_) {
    // The name is escaped so that a control character in it, such as a newline, cannot split the
    // record over two lines; the note is looked up under the name as it stands.
    line = ControlsEscaped(name) + ": " +
           TickLine(record, notes_.FirstTime(name, record.outcome.note));
  } else {
    line = JsonText(Named(name, TickJson(record)));
  }
  // The text is built before the journal is tried, because the entry carries it and the fallback
  // writes it.
  if (!journal_ || !SendToJournal(TickJournalFields(name, record, line))) Write(line);
}

void RigPrinter::Exchange(const std::string& name, const ExchangeRecord& record) {
  Write(json_ ? JsonText(Named(name, ExchangeJson(record)))
              : ControlsEscaped(name) + ": " + ExchangeLine(record));
}

void RigPrinter::Event(const std::string& name, const LineEvent& event) {
  Write(json_ ? JsonText(Named(name, {{"event", event.text}}))
              : ControlsEscaped(name) + ": " + event.text);
}

void RigPrinter::Summary(const std::string& name, const AnswerReport& report) {
  Write(json_ ? JsonText(Named(name, AnswerSummaryJson(report)))
              : ControlsEscaped(name) + ": " + AnswerSummaryLine(report));
}

void RigPrinter::Summary(const std::string& name, const LineReport& report,
                         std::optional<milliseconds> interval) {
  std::string line;
  if (json_) {
    nlohmann::ordered_json object{{"line", name}};
    // SummaryJson returns an object with "summary" inside; taking that member alone avoids nesting
    // it twice.
    object["summary"] = SummaryJson(report, interval)["summary"];
    line = JsonText(object);
  } else {
    line = ControlsEscaped(name) + ": " + SummaryLine(report, interval);
  }
  if (!journal_ || !SendToJournal(SummaryJournalFields(name, report, line))) Write(line);
}

void RigPrinter::Announce(const nlohmann::ordered_json& object, const std::string& words) {
  if (journal_ && object.contains("control")) {
    const auto& event = object["control"];
    const auto text = [&](const char* key) {
      // get on a member that is not a string would throw, so a missing, null or otherwise typed
      // one becomes empty text.
      return event.contains(key) && event[key].is_string() ? event[key].get<std::string>()
                                                           : std::string();
    };
    if (SendToJournal(
            ControlJournalFields(text("command"), text("line"), event.value("ok", false), words)))
      return;
  }
  {
    // Write is not used here: the text and flushNow_ must change under one hold of mutex_, so that
    // a flusher that sees the flag also finds the text.
    const std::lock_guard lock(mutex_);
    pending_ += json_ ? JsonText(object) : words;
    pending_ += '\n';
    flushNow_ = true;
  }
  wake_.notify_all();
}

void RigPrinter::AnnounceReady(const nlohmann::ordered_json& object, const std::string& words) {
  Write(json_ ? JsonText(object) : words);
  // Handed to the flusher, the ready line waited for that thread to be scheduled, behind the
  // lines' threads that start right after it.
  WriteOut();
}

void RigPrinter::Finish() {
  flusher_.request_stop();
  // Once joined, the thread is no longer joinable, so a second call does nothing.
  if (flusher_.joinable()) flusher_.join();
}

void RigPrinter::Write(const std::string& line) {
  const std::lock_guard lock(mutex_);
  pending_ += line;
  pending_ += '\n';
}

void RigPrinter::WriteOut() {
  // Held from before the swap until the write ends; otherwise two threads could each take a batch
  // and write the later one first.
  const std::lock_guard writing(writeMutex_);
  std::string batch;
  {
    const std::lock_guard lock(mutex_);
    batch.swap(pending_);
  }
  // The batch is already out of pending_ here, so after a failed write lines are dropped instead
  // of piling up in memory.
  if (batch.empty() || outputError_ != 0) return;
  outputError_ = WriteFlushed(out_, batch);
}

void RigPrinter::FlushUntil(const std::stop_token& stop) {
  for (bool last = false; !last;) {
    {
      std::unique_lock lock(mutex_);
      // Returns after kFlushEvery, on a stop, or at once if flushNow_ was set during the last
      // write, so no announcement waits out a full period.
      wake_.wait_for(lock, stop, kFlushEvery, [this] { return flushNow_; });
      flushNow_ = false;
      // Read before the write, so the turn that sees the stop still writes what was gathered; a
      // stop arriving later costs one more turn.
      last = stop.stop_requested();
    }
    WriteOut();
  }
}

}  // namespace brannoc::cli
