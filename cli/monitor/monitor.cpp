#include "cli/monitor/monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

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

  ~Session() {
    if (raw_ >= 0) ::close(raw_);
    if (capture_ >= 0) ::close(capture_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Creates the raw file and the capture file that are asked for, and writes the capture's first
  // line; what failed, if anything.
  std::optional<MonitorResult> OpenFiles() {
    if (options_.rawFile && (raw_ = Create(*options_.rawFile)) < 0)
      return MonitorResult{MonitorEnd::RawFileFailed,
                           Failure("cannot create " + options_.rawFile->string(), errno)};
    if (options_.captureFile && ((capture_ = Create(*options_.captureFile)) < 0 ||
                                 !WriteAll(capture_, options_.captureHeader + '\n')))
      return MonitorResult{MonitorEnd::CaptureFileFailed,
                           Failure("cannot create " + options_.captureFile->string(), errno)};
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

  // How long poll may wait: until the pending message's gap ends, the next status line is due or
  // the next look at `stop`, whichever comes first; rounded up to whole milliseconds so that the
  // wake-up is never early.
  int PollTimeoutMs() const {
    const TimePoint now = Clock::now();
    TimePoint wake = now + kStopCheck;
    if (const auto deadline = splitter_.NextDeadline()) wake = std::min(wake, *deadline);
    if (PrintsPeriodicStatus()) wake = std::min(wake, nextStatus_);
    if (wake <= now) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count());
  }

  // Takes bytes just read: to the raw file, then into the splitter. False when the raw file fails.
  bool Take(std::string_view bytes) {
    const TimePoint now = Clock::now();
    // Steady times measure the gaps; each read also pins the wall clock to them, so that the shown
    // arrival times follow any change of the wall clock.
    steadyAnchor_ = now;
    wallAnchor_ = SystemClock::now();
    if (raw_ >= 0 && !WriteAll(raw_, bytes)) return false;
    for (Message& message : splitter_.Feed(bytes, now)) Show(std::move(message));
    return true;
  }

  void Tick() {
    const TimePoint now = Clock::now();
    if (auto message = splitter_.Flush(now)) Show(std::move(*message));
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
  static int Create(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }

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
    const std::string json = options_.json || capture_ >= 0 ? FormatJson(report) : std::string();
    if (capture_ >= 0 && captureError_ == 0 && !WriteAll(capture_, json + '\n'))
      captureError_ = errno != 0 ? errno : EIO;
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
  int raw_ = -1;
  int capture_ = -1;
  int captureError_ = 0;
  int outputError_ = 0;
  // With a template: the messages that fitted it, and those that did not.
  std::size_t templateGood_ = 0;
  std::size_t templateBad_ = 0;
  TimePoint steadyAnchor_ = Clock::now();
  SystemClock::time_point wallAnchor_ = SystemClock::now();
  TimePoint nextStatus_;
};

enum class ReadOutcome { Data, Nothing, EndOfInput, Failed };

struct ReadResult {
  ReadOutcome outcome;
  std::size_t size = 0;
  int error = 0;
};

ReadResult ReadSome(int fd, char* buffer, std::size_t size) {
  const ssize_t n = ::read(fd, buffer, size);
  if (n > 0) return {ReadOutcome::Data, static_cast<std::size_t>(n)};
  if (n == 0) return {ReadOutcome::EndOfInput};
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return {ReadOutcome::Nothing};
  return {ReadOutcome::Failed, 0, errno};
}

}  // namespace

MonitorResult RunMonitor(int fd, const MonitorOptions& options, std::ostream& out,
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
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, stopping ? 0 : session.PollTimeoutMs());
    if (polled < 0 && errno != EINTR) {
      result = {MonitorEnd::LineFailed, Failure("cannot wait for the line", errno)};
      break;
    }
    if (polled == 0 && stopping) break;
    if (polled > 0) {
      // A hang-up may come with the last bytes still to read: read until read() says the end.
      if ((ready.revents & (POLLIN | POLLHUP)) != 0) {
        const ReadResult read = ReadSome(fd, buffer, sizeof buffer);
        if (read.outcome == ReadOutcome::EndOfInput) {
          result = {MonitorEnd::EndOfInput, {}};
          break;
        }
        if (read.outcome == ReadOutcome::Failed) {
          result = {MonitorEnd::LineFailed, Failure("cannot read the line", read.error)};
          break;
        }
        if (read.outcome == ReadOutcome::Data &&
            !session.Take(std::string_view(buffer, read.size))) {
          result = {MonitorEnd::RawFileFailed,
                    Failure("cannot write " + options.rawFile->string(), errno)};
          break;
        }
      } else if ((ready.revents & (POLLERR | POLLNVAL)) != 0) {
        result = {MonitorEnd::LineFailed, "the line reports an error"};
        break;
      }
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
