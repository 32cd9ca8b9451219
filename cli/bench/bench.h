// A run as a test drives it: its virtual lines (made in the run's own folder), its lines as the
// control socket knows them, what each was asked, and the control socket's commands carried out on
// them. One per run of send, answer or run; it outlives the run's lines.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/bench/exchange_log.h"
#include "cli/control/control_server.h"
#include "cli/running/line_control.h"
#include "cli/status/line_watch.h"
#include "platform/run_folder.h"
#include "platform/serial/virtual_ports.h"
#include "transmit/line_values.h"

namespace brannoc::cli {

// What a bench's lines do: "rules", "modbus" or "ticks".
enum class BenchLineKind { Rules, Modbus, Ticks };
std::string_view KindName(BenchLineKind kind);

// A line of the run as the control socket knows it.
struct BenchLine {
  std::string name;
  BenchLineKind kind = BenchLineKind::Ticks;
  std::string path;  // the virtual line's name, or the port
  bool isVirtual = false;
  std::shared_ptr<LineControl> control = std::make_shared<LineControl>();
  std::shared_ptr<ExchangeLog> log = std::make_shared<ExchangeLog>();
};

// Where a run's bench is: the folder asked for (--virtual-dir) and the control socket (--control).
struct BenchPlaces {
  std::optional<std::filesystem::path> folder;
  std::optional<std::string> control;
};

class Bench {
 public:
  // A control command carried out, for the run's output: the object {"control": {...}} and the
  // words for people. On the control server's thread.
  using EventReport =
      std::function<void(const nlohmann::ordered_json& event, const std::string& words)>;

  // `system` (the system's serial calls) must outlive the bench.
  Bench(serial::SerialApi& system, BenchPlaces places);
  ~Bench();
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  // The serial calls the run's lines use: the system's, where the names of the virtual lines open
  // their pseudo-terminals.
  serial::SerialApi& Api() { return ports_; }

  // Makes the virtual line `name` in the run's folder (made first, when this is the first line to
  // need it) and gives its path, which the line's port name becomes. A name made before is given
  // again (a line restarted by a reload keeps its link). Throws Exception (UsageError) with the
  // words of what failed.
  std::string VirtualLinePath(const std::string& name);
  // `values` on the virtual line `name` (VirtualLinePath): its port is the name's path. Throws as
  // VirtualLinePath does.
  void PutOnVirtualLine(LineValues& values, const std::string& name);

  // Counts each control command on `board` for the metrics from now on (before StartControl).
  void CountOn(Watchboard* board) { board_ = board; }

  // Opens the control socket: at the path asked for, else in the run's folder when the run has
  // one; none otherwise. The words of what failed, when it did (the run must not start then).
  std::optional<std::string> StartControl(EventReport events);
  // Closes the control socket (its node removed): no command is carried out after this returns.
  void StopControl() { control_.reset(); }
  // The control socket's path, when it is open.
  std::optional<std::string> ControlPath() const;
  // The run's folder, when it made or was given one.
  std::optional<std::filesystem::path> FolderPath() const;

  // A line of the run, known to the control from now until Detach; one of the same name (a line
  // restarted by a reload) is replaced, keeping what it was asked. Returns what the line's runner
  // and its exchange report take: the control and the log.
  std::shared_ptr<const BenchLine> Attach(BenchLine line);
  // Forgets `line` (as Attach gave it), unless another has taken its name since.
  void Detach(const std::shared_ptr<const BenchLine>& line);

  // Says the run is ready, once: {"ready": {"folder", "control", "lines": [{"name", "kind",
  // "path", "virtual"}]}}, and in words "ready: psu /run/.../psu, ...; control /run/.../control".
  nlohmann::ordered_json ReadyJson() const;
  std::string ReadyWords() const;

  // The answer to one control request (the control server's handler): carries the command out and
  // tells it to the events' report.
  nlohmann::ordered_json Handle(const nlohmann::json& request);

 private:
  struct Replug;
  // The line named in the request; throws a refusal when there is none or no such line.
  std::shared_ptr<BenchLine> LineOf(const nlohmann::json& request) const;
  std::vector<std::shared_ptr<BenchLine>> Lines() const;
  nlohmann::ordered_json Carry(const nlohmann::json& request);
  // Puts the line at `path` back after `after`, on a thread of its own that the bench's end stops.
  void PlugInLater(const std::string& path, std::chrono::nanoseconds after);

  // Destroyed in reverse: the control server first (no command comes after), the lines' names
  // before the folder they are in.
  std::optional<RunFolder> folder_;
  BenchPlaces places_;
  serial::VirtualPorts ports_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<BenchLine>> lines_;
  std::vector<std::string> order_;  // of the lines, as attached first
  std::vector<Replug> replugs_;
  EventReport events_;
  Watchboard* board_ = nullptr;
  std::unique_ptr<ControlServer> control_;
};

}  // namespace brannoc::cli
