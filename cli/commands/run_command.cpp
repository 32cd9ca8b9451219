/*
 * Runs the lines of a rig file at once and turns how they went into an exit status. RunRunCommand
 * gathers the signals, the service pulses and the journal check into a RigControl and hands it to
 * RunRig. That reads the file, makes the bench and the status server, starts the lines behind a
 * shared gate and supervises them to the end. The lines share one printer, bench, set of totals
 * and failure flag through RigShared. What is refused before the lines start ends the run with
 * kUsageError; later trouble shows in the final status.
 */
#include "cli/commands/run_command.h"

#include <atomic>
#include <memory>
#include <utility>
#include <variant>

#include "cli/bench/bench_options.h"
#include "cli/commands/send_command.h"  // AddListenOption
#include "cli/options/rig_file.h"
#include "cli/process/exit_status.h"
#include "cli/process/signal_stop.h"
#include "cli/rig/rig_printer.h"
#include "cli/rig/rig_supervision.h"
#include "cli/rig/rig_totals.h"
#include "cli/rig/running_line.h"
#include "cli/rig/start_gate.h"
#include "cli/running/tick_report.h"
#include "cli/service/rig_service.h"
#include "cli/service/service_manager.h"

namespace brannoc::cli {
namespace {

using namespace std::chrono;

// --check: the rig file read and converted as at the start, nothing opened.
int CheckRig(const std::string& path, std::ostream& out, std::ostream& err) {
  // ReadRig gives either a FileError or a Rig, so once the error is ruled out std::get cannot
  // throw.
  auto parsed = ReadRig(path);
  if (const auto* refused = std::get_if<FileError>(&parsed)) {
    err << FileRefusal(path, *refused) << std::endl;
    return kUsageError;
  }
  const std::size_t count = std::get<Rig>(parsed).lines.size();
  out << path << ": " << count << (count == 1 ? " line" : " lines") << std::endl;
  return kAllSent;
}

// Makes the rig's virtual lines and the control socket; the words of what failed, when it did.
// The control commands are said on `printer`.
std::optional<std::string> MakeBench(Bench& bench, const Rig& rig, RigPrinter& printer) {
  // VirtualLinePath is called for its effect and its result dropped. It reports a refusal by
  // throwing, StartControl by returning the words; the catch gives the caller one form for both.
  try {
    for (const RigLine& line : rig.lines)
      if (line.virtualLine) bench.VirtualLinePath(*line.virtualLine);
  } catch (const Exception& refused) {
    return refused.Message();
  }
  return bench.StartControl(
      [&printer](const nlohmann::ordered_json& event, const std::string& words) {
        printer.Announce(event, words);
      });
}

}  // namespace

CLI::App* AddRunCommand(CLI::App& app, RunOptions& o) {
  CLI::App* run =
      app.add_subcommand("run", "Feed every line of a rig file at once, each on its own schedule.");
  run->add_option("rig", o.rigFile, "The rig file (TOML): a [[line]] table per serial line")
      ->required()
      ->type_name("RIG.toml");
  run->add_flag("--json", o.json,
                "A JSON object per tick, with \"line\" naming its line, then one per summary");
  run->add_flag("--check", o.check,
                "Only read the rig file as a run would (captures too) and say what is wrong; "
                "opens no port");
  AddListenOption(*run, o.listen);
  AddBenchOptions(*run, o.bench);
  run->footer(
      "Each tick prints its line's name, its local time and what it did; each line's summary\n"
      "follows its last tick. SIGINT or SIGTERM ends every line after its tick in flight; a\n"
      "second one ends their writes. SIGHUP reads the rig file again: added lines start,\n"
      "removed ones stop, changed ones restart, the others keep their schedule.\n" +
      std::string(kExitStatusHelp));
  return run;
}

int RunRig(const RunOptions& options, const RigControl& control, serial::SerialApi& api,
           std::ostream& out, std::ostream& err) {
  if (options.check) return CheckRig(options.rigFile, out, err);
  auto parsed = ReadRig(options.rigFile);
  if (const auto* refused = std::get_if<FileError>(&parsed)) {
    err << FileRefusal(options.rigFile, *refused) << std::endl;
    return kUsageError;
  }
  Rig& rig = std::get<Rig>(parsed);
  BenchPlaces places = options.bench;
  // The command line wins: the file's control is taken only when none was given there.
  if (!places.control) places.control = rig.control;
  // Declared before the bench and so destroyed after it, because the control callback set in
  // MakeBench keeps a reference to this printer.
  RigPrinter printer(options.json, control.journal, out);
  Watchboard board;
  Bench bench(api, places);
  bench.CountOn(&board);
  // The virtual lines and the control socket are made before any line starts: a run that cannot
  // have them says why and ends without starting.
  if (const auto refused = MakeBench(bench, rig, printer)) {
    err << "brannoc-cli run: " << WithFullStop(*refused) << std::endl;
    return kUsageError;
  }
  // Two levels of empty: no result at all means the server was refused and the run ends, while a
  // result holding nothing means none was asked for, and the lines then get no board.
  const auto server = ServeStatusIfAsked(options.listen ? options.listen : rig.listen, board, err);
  if (!server) return kUsageError;
  // Atomic because lines on several threads may set it while the rig runs.
  std::atomic<bool> anyFailed{false};
  RigTotals totals;
  const RigShared shared{printer,   bench,  control.abandon,
                         anyFailed, totals, *server ? &board : nullptr};
  // Declared after the printer, bench and totals that the lines use, so it is destroyed before
  // them.
  RunningLines lines;
  const auto startGate = std::make_shared<StartGate>();
  // A line the system has no thread for is refused; the others run, and the run ends failed.
  for (const StartRefusal& refused : StartLines(std::move(rig.lines), lines, startGate, shared)) {
    err << "brannoc-cli run: " << DescribeStartRefusal(refused)
        << "; the other lines run. Raise the limit on processes (ulimit -u) or run fewer lines."
        << std::endl;
    anyFailed = true;
  }
  if (Announces(bench)) printer.AnnounceReady(bench.ReadyJson(), bench.ReadyWords());
  // Opened only after the ready announcement, so that lines waiting at the gate cannot print a
  // tick ahead of it.
  startGate->Open();
  SuperviseRig(options.rigFile, control, shared, lines, err);
  // Finish comes before the error is read, so a failure while finishing counts too. Failed output
  // outranks failed ticks in the status returned.
  printer.Finish();
  if (printer.OutputError() != 0) return OutputFailed(printer.OutputError(), err);
  return anyFailed ? kSomeFailed : kAllSent;
}

int RunRunCommand(const RunOptions& options, serial::SerialApi& api, std::ostream& out,
                  std::ostream& err) {
  // With SIGPIPE ignored, writing to a closed pipe gives an error instead of killing the process,
  // which lets RunRig end the rig and return kOutputFailed.
  IgnoreBrokenPipes();
  // Made before RunRig starts any line's thread. Like `service`, it must outlive `control`, whose
  // callbacks hold references to both.
  const SignalStop signals(SignalStop::HangUp::kReloads);
  ServiceReporter service(NotifyServiceManager, WatchdogPingInterval());
  const RigControl control{
      .stop = signals.StopToken(),
      .abandon = signals.AbandonToken(),
      .reloads = [&signals] { return signals.Reloads(); },
      .pulse = [&service](const RigPulse& pulse) { service.Pulse(pulse, steady_clock::now()); },
      .journal = StandardOutputIsJournal()};
  return RunRig(options, control, api, out, err);
}

}  // namespace brannoc::cli
