/*
 * Tells a service manager how a rig is doing and builds the fields of its journal entries. Each
 * pulse is compared with what was last sent; a change of phase, a new status and a watchdog ping
 * are gathered into one message, and nothing is sent when there is none of them. Pulse changes its
 * state without a lock, so pulses must come one at a time. The journal functions keep no state and
 * grade each entry as info or warning by its result.
 */
#include "cli/service/rig_service.h"

#include "cli/process/exit_status.h"

namespace brannoc::cli {
namespace {

using namespace std::chrono;

// Journal priorities, as syslog numbers them.
constexpr int kWarning = 4;
constexpr int kInfo = 6;

// The fields every entry of a line has.
std::vector<std::string> LineFields(const std::string& name, const std::string& message,
                                    int priority, std::string_view outcome) {
  return {"MESSAGE=" + message, "PRIORITY=" + std::to_string(priority),
          "SYSLOG_IDENTIFIER=brannoc-cli", "BRANNOC_LINE=" + name,
          "BRANNOC_OUTCOME=" + std::string(outcome)};
}

// What a change of phase tells the manager; nothing for none.
std::string PhaseAssignments(RigPhase phase, steady_clock::time_point now) {
  switch (phase) {
    case RigPhase::Running:
      // Goes out at the start and again after a reload, where it tells the manager that the reload
      // is over.
      return "READY=1\n";
    case RigPhase::Reloading:
      // The manager expects the time of the reload on the monotonic clock, in microseconds;
      // steady_clock is that clock on Linux but counts nanoseconds, hence the cast.
      return "RELOADING=1\nMONOTONIC_USEC=" +
             std::to_string(duration_cast<microseconds>(now.time_since_epoch()).count()) + "\n";
    case RigPhase::Stopping:
      return "STOPPING=1\n";
  }
  return {};
}

// Whether `every` has passed since `last` (always when there was none).
bool Due(const std::optional<steady_clock::time_point>& last, steady_clock::duration every,
         steady_clock::time_point now) {
  return !last || now - *last >= every;
}

}  // namespace

ServiceReporter::ServiceReporter(Notify notify, std::optional<microseconds> watchdog)
    : notify_(std::move(notify)), watchdog_(watchdog) {}

void ServiceReporter::Pulse(const RigPulse& pulse, steady_clock::time_point now) {
  std::string message;
  const bool newPhase = phase_ != pulse.phase;
  if (newPhase) message += PhaseAssignments(pulse.phase, now);
  phase_ = pulse.phase;
  // The counts move as ticks come in, so a new status waits for kStatusEvery unless the phase
  // changed too. status_ is set just when a status goes out, so one held back still counts as new
  // at a later pulse.
  if (const std::string status = StatusLine(pulse);
      status != status_ && (newPhase || Due(statusSent_, kStatusEvery, now))) {
    message += "STATUS=" + status + "\n";
    status_ = status;
    statusSent_ = now;
  }
  if (watchdog_ && pulse.linesAwake && Due(pinged_, *watchdog_, now)) {
    message += "WATCHDOG=1\n";
    pinged_ = now;
  }
  if (!message.empty()) notify_(message);
}

std::string StatusLine(const RigPulse& pulse) {
  const LineCounts& c = pulse.totals;
  const char* phase = pulse.phase == RigPhase::Reloading  ? "reloading: "
                      : pulse.phase == RigPhase::Stopping ? "stopping: "
                                                          : "";
  return phase + std::to_string(pulse.lines) + (pulse.lines == 1 ? " line, " : " lines, ") +
         std::to_string(c.sent) + " sent, " + std::to_string(c.failed) + " failed, " +
         std::to_string(c.skipped) + " skipped";
}

std::vector<std::string> TickJournalFields(const std::string& name, const TickRecord& record,
                                           const std::string& message) {
  const TickOutcome& o = record.outcome;
  std::vector<std::string> fields =
      LineFields(name, message, IsFailure(o.result) ? kWarning : kInfo, ResultName(o.result));
  fields.push_back("BRANNOC_TICK=" + std::to_string(record.index + 1));
  if (!o.line.portName.empty()) fields.push_back("BRANNOC_PORT=" + o.line.portName);
  return fields;
}

std::vector<std::string> SummaryJournalFields(const std::string& name, const LineReport& report,
                                              const std::string& message) {
  // Anything but kAllSent is a warning, by the same ExitStatusOf that SummaryJson gives as
  // exit_status.
  return LineFields(name, message, ExitStatusOf(report) == kAllSent ? kInfo : kWarning, "summary");
}

std::vector<std::string> ControlJournalFields(const std::string& command, const std::string& line,
                                              bool done, const std::string& message) {
  std::vector<std::string> fields{"MESSAGE=" + message,
                                  "PRIORITY=" + std::to_string(done ? kInfo : kWarning),
                                  "SYSLOG_IDENTIFIER=brannoc-cli", "BRANNOC_CONTROL=" + command,
                                  std::string("BRANNOC_OUTCOME=") + (done ? "ok" : "refused")};
  // A command need not name a line, which is why LineFields is not used above; the field is then
  // left out rather than sent empty.
  if (!line.empty()) fields.push_back("BRANNOC_LINE=" + line);
  return fields;
}

}  // namespace brannoc::cli
