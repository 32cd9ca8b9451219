/*
 * Keeps the lines of a run by name and carries out the commands that come for them as JSON
 * requests. Handle takes a request from the control server and passes it to Carry, which finds the
 * command in a table and the line by its name, then works on the line's engine, log or port.
 * Handle turns a refusal into an answer, counts the command and tells it as an event. One mutex
 * guards the folder, the lines and the replug threads; commands work on engines without it, a
 * shared pointer keeping their line alive.
 */
#include "cli/bench/bench.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <system_error>
#include <utility>

#include "cli/bench/engine_commands.h"
#include "cli/control/control_protocol.h"
#include "cli/options/option_conversions.h"
#include "cli/process/json_text.h"
#include "platform/serial/port_names.h"

namespace brannoc::cli {
namespace {

using Json = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;

// How long a command waits for a line's engine that is not there yet: a line starts it on its own
// thread just after the run has said it is ready.
constexpr std::chrono::milliseconds kEngineWait{2000};

// How long a command that reads what a line was asked waits for the exchanges due by then to be
// told (bounded, as a reply's write is).
constexpr std::chrono::milliseconds kReportWait{1000};

// The longest an unplugged line stays out: a day, as a reply's delay.
constexpr double kLongestUnplugSeconds = 86'400;

// The request's member `key` as a number of at least `least`, or `fallback` when absent.
double NumberArgument(const nlohmann::json& request, const char* key, double fallback,
                      double least) {
  const auto found = request.find(key);
  if (found == request.end()) return fallback;
  if (!found->is_number()) throw CommandRefused(std::string(key) + " must be a number", true);
  const double value = found->get<double>();
  // The finiteness test is needed beside the comparison: a NaN is not less than `least` and would
  // pass.
  if (!std::isfinite(value) || value < least)
    throw CommandRefused(std::string(key) + " must be at least " + JsonText(Json(least)), true);
  return value;
}

// A command of the control socket: its name, whether it needs a line, and what it does.
struct Command {
  std::string_view name;
  // Carry looks the line up for whatever is not Nothing, for LineOrAll when the request has one.
  // Engine asks no more than Line at that point; OnEngine makes the refusal for a line without an
  // engine.
  enum class Needs { Nothing, Line, Engine, VirtualLine, LineOrAll } needs;
};

// A command added here also needs its branch in Carry, or it is answered with ok and does nothing.
constexpr Command kCommands[] = {
    {"lines", Command::Needs::Nothing},   {"get", Command::Needs::Engine},
    {"set", Command::Needs::Engine},      {"fault", Command::Needs::Engine},
    {"clear", Command::Needs::Engine},    {"silence", Command::Needs::Line},
    {"resume", Command::Needs::Line},     {"unplug", Command::Needs::VirtualLine},
    {"reset", Command::Needs::LineOrAll}, {"mark", Command::Needs::Line},
    {"exchanges", Command::Needs::Line},  {"unmatched", Command::Needs::LineOrAll},
};

// The request's command as given, or empty when it has none that is a text.
std::string CommandText(const nlohmann::json& request) {
  // On a request that is not a JSON object `find` gives end(), so it counts as having no command
  // and Carry refuses it as malformed.
  const auto name = request.find("command");
  return name != request.end() && name->is_string() ? name->get<std::string>() : std::string();
}

// The command of that name, or nullptr.
const Command* FindCommand(const std::string& name) {
  const auto known = std::ranges::find(kCommands, name, &Command::name);
  return known == std::end(kCommands) ? nullptr : &*known;
}

std::string CommandNames() {
  std::string names;
  for (const Command& command : kCommands)
    names += (names.empty() ? "" : ", ") + std::string(command.name);
  return names;
}

Json LineJson(const BenchLine& line, bool unplugged) {
  return {{"name", line.name},
          {"kind", KindName(line.kind)},
          {"path", line.path},
          {"virtual", line.isVirtual},
          {"silenced", line.control->Silenced()},
          {"unplugged", unplugged}};
}

// The line's engine under the line's control, or a refusal for a line that has none running.
template <class Use>
decltype(auto) OnEngine(const BenchLine& line, Use&& use) {
  // Refused before WithEngine, so that a line that ticks is told why at once and not after a wait
  // of up to kEngineWait.
  if (line.kind == BenchLineKind::Ticks)
    throw CommandRefused("line " + line.name + " only ticks: it has no rules or values");
  return line.control->WithEngine(
      [&](AnsweringEngine* engine) -> decltype(auto) {
        if (engine == nullptr) throw CommandRefused("line " + line.name + " is not running");
        return std::forward<Use>(use)(*engine);
      },
      kEngineWait);
}

}  // namespace

// The switch has no default, so a compiler can warn of a kind added without a name; until then
// such a kind would read "ticks".
std::string_view KindName(BenchLineKind kind) {
  switch (kind) {
    case BenchLineKind::Rules:
      return "rules";
    case BenchLineKind::Modbus:
      return "modbus";
    case BenchLineKind::Ticks:
      break;
  }
  return "ticks";
}

// A line unplugged for a while, put back by a thread of its own.
struct Bench::Replug {
  // Set by the thread as its last step. The thread holds its own pointer to it, so the flag does
  // not depend on where this Replug lies or is moved to.
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread;
};

Bench::Bench(serial::SerialApi& system, BenchPlaces places)
    : places_(std::move(places)), ports_(system) {}

Bench::~Bench() {
  control_.reset();  // no command after this
  const std::lock_guard lock(mutex_);
  // Every thread is asked to stop before any is joined, which happens when the jthreads are
  // destroyed, so the waits end together and not one after another. A line still out then is not
  // plugged in again.
  for (Replug& replug : replugs_) replug.thread.request_stop();
}

std::string Bench::VirtualLinePath(const std::string& name) {
  if (const std::string refusal = serial::VirtualLineRefusal(); !refusal.empty())
    throw UsageError(refusal);
  const std::lock_guard lock(mutex_);
  try {
    // The folder is made with the first virtual line, so a run without one has none. A name asked
    // for again gets the same path and no second line.
    if (!folder_) folder_.emplace(places_.folder);
    std::string path = (folder_->Path() / name).string();
    if (!ports_.Has(path)) ports_.Add(std::make_unique<serial::VirtualLine>(folder_->Path(), name));
    return path;
  } catch (const std::system_error& error) {
    throw UsageError("cannot make the virtual line " + name + ": " + error.what());
  }
}

void Bench::PutOnVirtualLine(LineValues& values, const std::string& name) {
  values.line.portName = VirtualLinePath(name);
  // Resolved from the path just set, so the port name has to be assigned first.
  values.mapping = serial::ResolvePortName(values.line.portName);
}

// Gives the failure's words, or nullopt both when the server runs and when there is nowhere to put
// it: no control path was given and no virtual line has made the folder. Virtual lines must
// therefore come first if the socket is to lie beside them. The events are stored before the
// server starts, as a request may come at once.
std::optional<std::string> Bench::StartControl(EventReport events) {
  events_ = std::move(events);
  std::optional<std::string> path = places_.control;
  if (!path) {
    // Held for this block alone: the server starts without the mutex, which its first request may
    // need.
    const std::lock_guard lock(mutex_);
    if (!folder_) return std::nullopt;
    path = (folder_->Path() / "control").string();
  }
  auto started =
      StartControlServer(*path, [this](const nlohmann::json& request) { return Handle(request); });
  if (auto* failure = std::get_if<ControlFailure>(&started))
    return DescribeControlFailure(*failure);
  control_ = std::move(std::get<std::unique_ptr<ControlServer>>(started));
  return std::nullopt;
}

std::optional<std::string> Bench::ControlPath() const {
  if (!control_) return std::nullopt;
  return control_->Path();
}

std::optional<std::filesystem::path> Bench::FolderPath() const {
  const std::lock_guard lock(mutex_);
  if (!folder_) return std::nullopt;
  return folder_->Path();
}

// A line of a known name takes the old one's place and its position in the order: a, b and then a
// again still lists a, b. The pointer returned is what Detach must be given.
std::shared_ptr<const BenchLine> Bench::Attach(BenchLine line) {
  const std::lock_guard lock(mutex_);
  auto& slot = lines_[line.name];
  if (slot)
    line.log = slot->log;  // a line restarted by a reload keeps what it was asked
  else
    order_.push_back(line.name);
  slot = std::make_shared<BenchLine>(std::move(line));
  return slot;
}

void Bench::Detach(const std::shared_ptr<const BenchLine>& line) {
  const std::lock_guard lock(mutex_);
  const auto found = lines_.find(line->name);
  // Compared by pointer and not by name: when a restarted line has already taken the name, the
  // late Detach of the old one leaves the new one in place.
  if (found == lines_.end() || found->second != line) return;
  lines_.erase(found);
  std::erase(order_, line->name);
}

// A copy made under the mutex, so callers go through it without holding the lock. `at` finds every
// name because Attach and Detach change the map and the order together.
std::vector<std::shared_ptr<BenchLine>> Bench::Lines() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<BenchLine>> lines;
  for (const std::string& name : order_) lines.push_back(lines_.at(name));
  return lines;
}

Json Bench::ReadyJson() const {
  Json lines = Json::array();
  for (const auto& line : Lines())
    lines.push_back({{"name", line->name},
                     {"kind", KindName(line->kind)},
                     {"path", line->path},
                     {"virtual", line->isVirtual}});
  const auto folder = FolderPath();
  const auto control = ControlPath();
  // A folder or control that is absent is given as null, not left out, so a reader finds the same
  // members in every run.
  return {{"ready",
           {{"folder", folder ? Json(folder->string()) : Json(nullptr)},
            {"control", control ? Json(*control) : Json(nullptr)},
            {"lines", std::move(lines)}}}};
}

std::string Bench::ReadyWords() const {
  std::string words = "ready:";
  bool first = true;
  for (const auto& line : Lines()) {
    // The path is left out where it equals the name: line a on /t/a and line COM1 on COM1 give
    // "ready: a /t/a, COM1".
    words += (first ? " " : ", ") + line->name + (line->path == line->name ? "" : " " + line->path);
    first = false;
  }
  if (const auto control = ControlPath()) words += "; control " + *control;
  return words;
}

// A missing line, or one that is not a text, is malformed; a well-formed name that no line has is
// a plain refusal, which lists the names there are.
std::shared_ptr<BenchLine> Bench::LineOf(const nlohmann::json& request) const {
  const auto name = request.find("line");
  if (name == request.end()) throw CommandRefused("the command needs a line", true);
  if (!name->is_string()) throw CommandRefused("line must be a text (a line's name)", true);
  const std::lock_guard lock(mutex_);
  const auto found = lines_.find(name->get<std::string>());
  if (found == lines_.end()) {
    std::string known;
    for (const std::string& line : order_) known += (known.empty() ? "" : ", ") + line;
    throw CommandRefused("no line is named " + name->get<std::string>() + " (the lines: " + known +
                         ")");
  }
  return found->second;
}

void Bench::PlugInLater(const std::string& path, std::chrono::nanoseconds after) {
  const std::lock_guard lock(mutex_);
  // Threads that have finished are cleared away here, at the next unplug. Their flag is set last,
  // so joining them under the mutex takes hardly any time.
  std::erase_if(replugs_, [](const Replug& replug) { return replug.done->load(); });
  Replug& replug = replugs_.emplace_back();
  replug.thread = std::jthread([this, path, after,
                                done = replug.done](const std::stop_token& stop) {
    std::mutex waiting;
    std::condition_variable_any wake;
    std::unique_lock held(waiting);
    // The predicate is never true, so a spurious wake goes back to waiting: the wait ends when the
    // time is up or a stop is asked for. The mutex is the thread's own and guards nothing.
    wake.wait_for(held, stop, after, [] { return false; });
    if (!stop.stop_requested()) {
      // A plug that works is not told. A failure has no request to answer, so it goes out as an
      // event in the shape Handle gives commands.
      if (const auto failed = ports_.Plug(path); failed && events_)
        events_(
            {{"control", {{"command", "plug"}, {"path", path}, {"ok", false}, {"error", *failed}}}},
            "control: " + *failed);
    }
    *done = true;
  });
}

Json Bench::Carry(const nlohmann::json& request) {
  const std::string command = CommandText(request);
  if (command.empty())
    throw CommandRefused("a request needs a command (" + CommandNames() + ")", true);
  const Command* known = FindCommand(command);
  if (known == nullptr)
    throw CommandRefused(
        "no command is named " + command + " (the commands: " + CommandNames() + ")", true);
  Json answer = {{"ok", true}};
  // For LineOrAll, a request without a line leaves `line` null, which the branches below take to
  // mean all lines. One that names a line must name a known one.
  const bool forOne = request.contains("line");
  std::shared_ptr<BenchLine> line;
  if (known->needs != Command::Needs::Nothing &&
      (known->needs != Command::Needs::LineOrAll || forOne))
    line = LineOf(request);
  if (known->needs == Command::Needs::VirtualLine && !line->isVirtual)
    throw CommandRefused("line " + line->name + " is on a port, not a virtual line: only a " +
                         "virtual line can be unplugged");

  if (command == "lines") {
    Json lines = Json::array();
    for (const auto& each : Lines()) lines.push_back(LineJson(*each, ports_.Unplugged(each->path)));
    answer["lines"] = std::move(lines);
  } else if (command == "get") {
    answer.update(
        OnEngine(*line, [&](AnsweringEngine& engine) { return GetValues(engine, request); }));
  } else if (command == "set") {
    OnEngine(*line, [&](AnsweringEngine& engine) { SetValues(engine, request); });
  } else if (command == "fault") {
    // The time is read inside the call, once the engine is there, so a wait for the engine is not
    // taken off the fault's time.
    OnEngine(*line, [&](AnsweringEngine& engine) { ImposeFault(engine, request, Steady::now()); });
  } else if (command == "clear") {
    OnEngine(*line, [&](AnsweringEngine& engine) { ClearFault(engine); });
  } else if (command == "silence" || command == "resume") {
    line->control->Silence(command == "silence");
  } else if (command == "unplug") {
    const double seconds = NumberArgument(request, "seconds", 1, 0);
    // The bound also keeps the conversion to nanoseconds in range: a day is 8.64e13, far below the
    // 9.2e18 that 64 bits hold.
    if (seconds > kLongestUnplugSeconds)
      throw CommandRefused("seconds must be at most a day (86400)", true);
    // Unplugged before the thread is started, so that even with 0 seconds the plugging in comes
    // second.
    ports_.Unplug(line->path);
    PlugInLater(line->path, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::duration<double>(seconds)));
  } else if (command == "reset") {
    // The order matters: exchanges from before the reset are waited for, then the log is cleared,
    // or they would turn up in the emptied log. A line without an engine is not refused; its log
    // is still cleared and its silence lifted.
    for (const auto& each : line ? std::vector{line} : Lines()) {
      each->control->WithEngine([](AnsweringEngine* engine) {
        if (engine) ResetEngine(*engine, Steady::now());
      });
      each->control->AwaitReported(Steady::now(), kReportWait);
      each->log->Clear();
      each->control->Silence(false);
    }
  } else if (command == "mark" || command == "exchanges" || command == "unmatched") {
    // A reply the test has read is told a moment after it went out.
    for (const auto& each : line ? std::vector{line} : Lines())
      each->control->AwaitReported(Steady::now(), kReportWait);
  }
  // A second chain, since these commands read the log after the wait above.
  if (command == "mark") {
    answer["mark"] = line->log->Mark();
  } else if (command == "exchanges") {
    const double since = NumberArgument(request, "since", 0, 0);
    Json exchanges = Json::array();
    // A fraction is dropped: a `since` of 3.7 asks the log for 3.
    for (Json& exchange : line->log->Since(static_cast<std::uint64_t>(since)))
      exchanges.push_back(std::move(exchange));
    answer["exchanges"] = std::move(exchanges);
    answer["mark"] = line->log->Mark();
  } else if (command == "unmatched") {
    // For one line the answer is what its log gives, even when empty. For all lines it is an
    // object by line name without the lines that have nothing, so {} means that none has.
    if (line) {
      answer["unmatched"] = line->log->Unmatched();
    } else {
      Json all = Json::object();
      for (const auto& each : Lines())
        if (auto unmatched = each->log->Unmatched(); !unmatched.empty())
          all[each->name] = std::move(unmatched);
      answer["unmatched"] = std::move(all);
    }
  }
  return answer;
}

// A CommandRefused becomes an answer; any other exception goes on to the caller, and the command
// is then neither counted nor told.
Json Bench::Handle(const nlohmann::json& request) {
  Json answer;
  try {
    answer = Carry(request);
  } catch (const CommandRefused& refused) {
    answer = FailedAnswer(refused.Malformed() ? "malformed" : "refused", refused.what());
  }
  const std::string command = CommandText(request);
  // Names not in the table are counted together as "unknown", so a client's texts cannot add ever
  // more names to the count.
  if (board_)
    board_->CountControl(FindCommand(command) ? command : "unknown",
                         answer["ok"].get<bool>() ? "ok" : answer["kind"].get<std::string>());
  if (events_) {
    // The request's line goes into the event as it came, even when it is not a text; the words
    // take it only when it is one, as in "control: silence a: done".
    Json event = {{"command", command}};
    if (request.contains("line")) event["line"] = request["line"];
    event["ok"] = answer["ok"];
    if (!answer["ok"].get<bool>()) event["error"] = answer["error"];
    std::string words = "control: " + event["command"].get<std::string>();
    if (event.contains("line") && event["line"].is_string())
      words += " " + event["line"].get<std::string>();
    words += answer["ok"].get<bool>() ? ": done" : ": " + answer["error"].get<std::string>();
    events_({{"control", std::move(event)}}, words);
  }
  return answer;
}

}  // namespace brannoc::cli
