#include "cli/monitor/monitor.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string_view>

#include "cli/monitor/display.h"
#include "platform/errno_text.h"

namespace brannoc::monitor {
namespace {

using namespace std::chrono_literals;
using SystemClock = std::chrono::system_clock;

constexpr auto kStopCheck = 100ms;
// After `stop`, at most this many reads take what is already waiting, so that a sender that never
// pauses cannot keep the monitor from ending.
constexpr int kDrainReads = 256;

std::string Failure(const std::string& what, int error) {
  return what + ": " + ErrnoText(error);
}

// The system's error number of the file call that just failed; EIO when it told none.
int LastError() {
  return errno != 0 ? errno : EIO;
}

// A file the monitor writes to, every piece handed to the system as it is written, so that what
// was read is on disk even when the monitor is killed.
class OutputFile {
 public:
  // Creates or empties `path`; false, with errno telling why, when it cannot.
  bool Create(const std::filesystem::path& path) {
    errno = 0;
    file_.open(path, std::ios::binary | std::ios::trunc);
    return file_.is_open();
  }
  bool IsOpen() const { return file_.is_open(); }
  // False, with errno telling why, when the system refuses `bytes`.
  bool Write(std::string_view bytes) {
    errno = 0;
    file_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file_.flush();
    return static_cast<bool>(file_);
  }

 private:
  std::ofstream file_;
};

// One run of the monitor: the state between reads and the output.
class Session {
 public:
  Session(const MonitorOptions& options, std::ostream& out)
      : options_(options),
        out_(out),
        splitter_(options.splitter),
        namer_(options.references, options.maxEdits),
        stats_(options.periodWindow),
        nextStatus_(Clock::now() + StatusInterval()) {}

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Creates the raw file and the capture file that are asked for, and writes the capture's first
  // line; what failed, if anything.
  std::optional<MonitorResult> OpenFiles() {
    if (options_.rawFile && !raw_.Create(*options_.rawFile))
      return MonitorResult{MonitorEnd::RawFileFailed,
                           Failure("cannot create " + options_.rawFile->string(), LastError())};
    if (options_.captureFile &&
        (!capture_.Create(*options_.captureFile) || !capture_.Write(options_.captureHeader + '\n')))
      return MonitorResult{MonitorEnd::CaptureFileFailed,
                           Failure("cannot create " + options_.captureFile->string(), LastError())};
    return std::nullopt;
  }

  // The system's error number of the first write the capture file refused; 0 while it has taken
  // every message.
  int CaptureError() const { return captureError_; }
  // The system's error number of the first flush `out` failed (EIO when the system told none); 0
  // while it has taken everything.
  int OutputError() const { return outputError_; }

  // Draws the status line at once when it stands in place, so that a terminal shows the monitor
  // at work before the first message.
  void Begin() {
    if (!options_.json && options_.status == StatusMode::InPlace) {
      out_ << FormatStatus(stats_);
      Flush();
    }
  }

  // How long a read may wait: until the pending message's gap ends, the next status line is due
  // or the next look at `stop`, whichever comes first; rounded up to whole milliseconds so that
  // the wake-up is never early.
  std::chrono::milliseconds ReadWait() const {
    const TimePoint now = Clock::now();
    TimePoint wake = now + kStopCheck;
    if (const auto deadline = splitter_.WakeAt()) wake = std::min(wake, *deadline);
    if (PrintsPeriodicStatus()) wake = std::min(wake, nextStatus_);
    if (wake <= now) return {};
    return std::chrono::ceil<std::chrono::milliseconds>(wake - now);
  }

  // Takes bytes just read: to the raw file, then into the splitter. False when the raw file fails.
  bool Take(std::string_view bytes) {
    const TimePoint now = Clock::now();
    // Steady times measure the gaps; each read also pins the wall clock to them, so that the shown
    // arrival times follow any change of the wall clock.
    steadyAnchor_ = now;
    wallAnchor_ = SystemClock::now();
    if (raw_.IsOpen() && !raw_.Write(bytes)) return false;
    for (Message& message : splitter_.Feed(bytes, now)) Show(std::move(message));
    return true;
  }

  void Tick() {
    const TimePoint now = Clock::now();
    if (auto message = splitter_.Wake(now)) Show(std::move(*message));
    if (PrintsPeriodicStatus() && now >= nextStatus_) {
      out_ << FormatStatus(stats_) << '\n';
      Flush();
      nextStatus_ = now + StatusInterval();
    }
  }

  void End() {
    if (auto message = splitter_.Finish()) Show(std::move(*message));
    if (options_.json) return;
    if (options_.status == StatusMode::InPlace) out_ << '\n';
    if (options_.status == StatusMode::Periodic) out_ << FormatStatus(stats_) << '\n';
    if (options_.messageTemplate)
      out_ << "template: " << templateGood_ << " good, " << templateBad_ << " bad\n";
    Flush();
  }

 private:
  std::chrono::milliseconds StatusInterval() const {
    return std::max(options_.statusInterval, std::chrono::milliseconds(kStopCheck));
  }

  // Hands what `out` holds on; a failure is kept, and ends the session.
  void Flush() {
    errno = 0;
    out_ << std::flush;
    if (!out_ && outputError_ == 0) outputError_ = errno != 0 ? errno : EIO;
  }

  bool PrintsPeriodicStatus() const {
    return !options_.json && options_.status == StatusMode::Periodic;
  }

  void Show(Message message) {
    MessageReport report;
    report.sincePrevious = stats_.Add(message);
    report.arrival = wallAnchor_ + std::chrono::duration_cast<SystemClock::duration>(message.first -
                                                                                     steadyAnchor_);
    report.naming = namer_.Name(message.bytes);
    if (options_.messageTemplate) {
      report.templateMatch = options_.messageTemplate->Match(message.bytes).status;
      ++(*report.templateMatch == tpl::MatchStatus::Good ? templateGood_ : templateBad_);
    }
    report.message = std::move(message);
    const std::string json =
        options_.json || capture_.IsOpen() ? FormatJson(report) : std::string();
    if (capture_.IsOpen() && captureError_ == 0 && !capture_.Write(json + '\n'))
      captureError_ = LastError();
    if (options_.json) {
      out_ << json << '\n';
    } else if (options_.status == StatusMode::InPlace) {
      out_ << "\r\x1b[K" << FormatBlock(report, options_.bytesPerRow) << FormatStatus(stats_);
    } else {
      out_ << FormatBlock(report, options_.bytesPerRow);
    }
    Flush();
  }

  const MonitorOptions& options_;
  std::ostream& out_;
  MessageSplitter splitter_;
  MessageNamer namer_;
  MessageStats stats_;
  OutputFile raw_;
  OutputFile capture_;
  int captureError_ = 0;
  int outputError_ = 0;
  // With a template: the messages that fitted it, and those that did not.
  std::size_t templateGood_ = 0;
  std::size_t templateBad_ = 0;
  TimePoint steadyAnchor_ = Clock::now();
  SystemClock::time_point wallAnchor_ = SystemClock::now();
  TimePoint nextStatus_;
};

}  // namespace

MonitorResult RunMonitor(LineReader& line, const MonitorOptions& options, std::ostream& out,
                         const std::atomic<bool>& stop) {
  Session session(options, out);
  if (auto failed = session.OpenFiles()) return *failed;
  session.Begin();

  char buffer[4096];
  MonitorResult result;
  int drainReads = 0;
  for (;;) {
    const bool stopping = stop.load();
    if (stopping && ++drainReads > kDrainReads) break;
    const LineRead read =
        line.Read(buffer, stopping ? std::chrono::milliseconds(0) : session.ReadWait());
    if (read.outcome == LineRead::Outcome::EndOfInput) {
      result = {MonitorEnd::EndOfInput, {}};
      break;
    }
    if (read.outcome == LineRead::Outcome::Failed) {
      result = {MonitorEnd::LineFailed, read.error};
      break;
    }
    if (read.outcome == LineRead::Outcome::Nothing && stopping) break;
    if (read.outcome == LineRead::Outcome::Data &&
        !session.Take(std::string_view(buffer, read.size))) {
      result = {MonitorEnd::RawFileFailed,
                Failure("cannot write " + options.rawFile->string(), LastError())};
      break;
    }
    session.Tick();
    if (session.CaptureError() != 0 || session.OutputError() != 0) break;
  }
  session.End();
  if (session.CaptureError() != 0)
    result = {MonitorEnd::CaptureFileFailed,
              Failure("cannot write " + options.captureFile->string(), session.CaptureError())};
  if (session.OutputError() != 0) result = {MonitorEnd::OutputFailed, {}, session.OutputError()};
  return result;
}

}  // namespace brannoc::monitor
