#include "cli/commands/monitor_command.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <stop_token>
#include <utility>

#include "cli/commands/monitor_platform.h"
#include "cli/monitor/monitor.h"
#include "cli/options/option_conversions.h"
#include "cli/process/exit_status.h"
#include "cli/process/signal_stop.h"
#include "cli/replay/capture.h"
#include "cli/running/tick_report.h"
#include "platform/file_head.h"
#include "platform/file_text.h"
#include "platform/serial/serial_api.h"
#include "platform/serial/virtual_line.h"
#include "platform/serial/wire_frame.h"
#include "transmit/line_settings.h"
#include "transmit/messages.h"
#include "transmit/port_output.h"

namespace brannoc::cli {
namespace {

using namespace std::chrono;

// The longest quiet time --gap takes, in milliseconds: far beyond any line's pause within a
// message.
constexpr double kLongestGap = 60000;

std::vector<monitor::NamedMessage> SampleReferences() {
  std::vector<monitor::NamedMessage> references;
  for (const SampleMessage& message : SampleMessages())
    references.push_back({std::string(message.name), SampleMessageBytes(message)});
  return references;
}

// The device, opened, locked and set up through the serial backend a tick uses, so that both
// take a port the same way and say the same of one that is busy, locked or refused; read through
// it too, in ReadFile's any-bytes mode. Closed (its locks given back) when it goes.
class DeviceLine : public monitor::LineReader {
 public:
  explicit DeviceLine(serial::SerialApi& api) : api_(api) {}
  ~DeviceLine() override {
    if (handle_ != serial::INVALID_HANDLE_VALUE) static_cast<void>(api_.CloseHandle(handle_));
  }
  DeviceLine(const DeviceLine&) = delete;
  DeviceLine& operator=(const DeviceLine&) = delete;

  // Opens `device` for reading and sets it to `line`'s rate and frame. Empty on success, else
  // what went wrong; `note` gets what the open met that the operator is to be told of.
  std::string Open(const std::string& device, const LineSettings& line, std::string& note) {
    serial::OpenResult open = api_.CreateFileA(device.c_str(), serial::GENERIC_READ, 0, nullptr,
                                               serial::OPEN_EXISTING, 0, 0);
    if (!open.Opened()) return Failure("cannot open " + device, open.result);
    handle_ = open.handle;
    note = std::move(open.note);
    serial::DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (const serial::SerialResult read = api_.GetCommState(handle_, &dcb); !read)
      return Failure(device + " is no serial line", read);
    EditLineSettings(dcb, line);
    serial::SetDcbField(dcb, serial::dcb_bit::fParity, 0);  // every byte shown as it came
    if (const serial::SerialResult set = api_.SetCommState(handle_, &dcb); !set)
      return Failure("cannot set " + device + " up", set);
    // What waited from before the monitor is no message of this run; a line that cannot drop it
    // shows it as the first message.
    static_cast<void>(api_.PurgeComm(handle_, serial::PURGE_RXCLEAR));
    return {};
  }

  monitor::LineRead Read(std::span<char> buffer, milliseconds wait) override {
    serial::COMMTIMEOUTS timeouts = serial::AnyBytesReadTimeouts(
        static_cast<serial::DWORD>(std::clamp<std::int64_t>(wait.count(), 0, serial::MAXDWORD)));
    serial::DWORD read = 0;
    serial::SerialResult done = api_.SetCommTimeouts(handle_, &timeouts);
    if (done)
      done = api_.ReadFile(handle_, buffer.data(), static_cast<serial::DWORD>(buffer.size()), &read,
                           nullptr);
    if (!done) return monitor::LineRead::Failed(Failure("cannot read the line", done));
    return read == 0 ? monitor::LineRead{} : monitor::LineRead::Bytes(read);
  }

 private:
  // The backend's advice for `failed`, else `what` and the system's words.
  static std::string Failure(const std::string& what, const serial::SerialResult& failed) {
    const serial::SerialFailure& error = failed.Failure();
    return error.advice.empty() ? what + ": " + error.text : error.advice;
  }

  serial::SerialApi& api_;
  serial::HANDLE handle_ = serial::INVALID_HANDLE_VALUE;
};

}  // namespace

CLI::App* AddMonitorCommand(CLI::App& app, MonitorCommandOptions& o) {
  CLI::App* monitor = app.add_subcommand(
      "monitor",
      "Show what arrives on a serial line, message by message, named after the sample messages.");
  CLI::Option* device = monitor
                            ->add_option("DEVICE", o.device,
                                         "The serial device to read, such as /dev/ttyUSB0 or COM5")
                            ->type_name("DEVICE");
  CLI::Option* virtualLine = monitor->add_flag(
      "--virtual", o.virtualLine,
      "Read a new virtual line instead: a pseudo-terminal whose sending end is named "
      "$XDG_RUNTIME_DIR/brannoc/lineN (or /tmp/brannoc-<uid>/lineN) while the monitor runs "
      "(not on Windows)");
  device->excludes(virtualLine);
  virtualLine->excludes(device);
  monitor->add_option("-b,--baud", o.baud, "Baud rate of DEVICE")
      ->capture_default_str()
      ->type_name("BAUD");
  monitor
      ->add_option("-f,--frame", o.frame,
                   "Data bits 5 to 8, parity N, E, O, M or S, stop bits 1 or 2")
      ->capture_default_str()
      ->type_name("FRAME");
  monitor
      ->add_option("--gap", o.gapMilliseconds,
                   "Quiet time in milliseconds that ends a message (default 3.5 characters, "
                   "at least 5 ms; USB adapters may need 20)")
      ->check(MillisecondsUpTo(kLongestGap))
      ->type_name("MS");
  monitor->add_flag("--json", o.json, "A JSON object per message");
  monitor->add_option("--raw", o.rawFile, "Write every byte read to FILE too")->type_name("FILE");
  monitor
      ->add_option("--capture", o.captureFile,
                   "Write the line's settings and every message to FILE too, as --json shows "
                   "them: a capture for send --replay")
      ->type_name("FILE");
  monitor->add_flag("--quiet-status", o.quietStatus, "No running status line");
  monitor
      ->add_option("-t,--template", o.templateFile,
                   "Check each message against the template FILE's shape and checksums, and "
                   "count the good and bad ones")
      ->type_name("FILE")
      ->check(NotEmpty());
  monitor->footer(
      std::string("SIGINT, SIGTERM or SIGHUP ends the monitor; a virtual line's name is removed "
                  "then.\n") +
      kMonitorExitStatusHelp);
  return monitor;
}

namespace {

// The line's rate and frame from the options (through the grammar every command shares), or
// nullopt after saying on `err` which text was refused and why.
std::optional<LineSettings> CheckedLine(const MonitorCommandOptions& o, std::ostream& err) {
  if (o.virtualLine == !o.device.empty()) {
    err << "brannoc-cli monitor: give either DEVICE or --virtual\n";
    return std::nullopt;
  }
  if (const std::string refusal = serial::VirtualLineRefusal(); o.virtualLine && !refusal.empty()) {
    err << "brannoc-cli monitor: " << refusal << '\n';
    return std::nullopt;
  }
  const auto baud = ParseBaud(o.baud);
  const auto frame = ParseFrame(o.frame);
  for (const auto* refused :
       {std::get_if<SettingRefusal>(&baud), std::get_if<SettingRefusal>(&frame)}) {
    if (refused == nullptr) continue;
    err << "brannoc-cli monitor: " << refused->text << '\n';
    return std::nullopt;
  }
  return LineSettings{.portName = o.device,
                      .baudRate = std::get<std::int32_t>(baud),
                      .frame = std::get<Frame>(frame)};
}

// How the monitor reads and shows `frame`'s messages, or nullopt after saying on `err` why the
// template was refused.
std::optional<monitor::MonitorOptions> MonitorOptionsFor(const MonitorCommandOptions& o,
                                                         const LineSettings& frame,
                                                         std::ostream& err) {
  monitor::MonitorOptions options;
  options.splitter.gap =
      o.gapMilliseconds
          ? duration_cast<microseconds>(duration<double, std::milli>(*o.gapMilliseconds))
          : monitor::DefaultQuietGap(frame);
  options.references = SampleReferences();
  options.json = o.json;
  if (o.json || o.quietStatus)
    options.status = monitor::StatusMode::Off;
  else
    options.status =
        OutputRewritesInPlace() ? monitor::StatusMode::InPlace : monitor::StatusMode::Periodic;
  if (!o.rawFile.empty()) options.rawFile = FilePath(o.rawFile);
  if (!o.captureFile.empty()) options.captureFile = FilePath(o.captureFile);
  if (!o.templateFile.empty()) {
    try {
      options.messageTemplate = LoadTemplate(o.templateFile);
    } catch (const Exception& refused) {
      err << "brannoc-cli monitor: " << refused.Message() << '\n';
      return std::nullopt;
    }
  }
  return options;
}

// What the monitor reads: a new virtual line or the device, held until it goes, and its first
// line on `out` naming it (the line's object a capture starts with, in JSON).
class LineSource {
 public:
  explicit LineSource(serial::SerialApi& api) : device_(api) {}

  // What to read, or null after saying on `err` why there is none.
  monitor::LineReader* Open(const MonitorCommandOptions& o, const LineSettings& line,
                            std::ostream& out, std::ostream& err) {
    if (o.virtualLine) {
      VirtualLineOpen made = OpenVirtualLine();
      if (!made.reader) {
        err << "brannoc-cli monitor: " << made.error << '\n';
        return nullptr;
      }
      virtualLine_ = std::move(made.reader);
      header_ = CaptureLineObject(true, made.name, line);
      if (o.json)
        out << header_ << '\n';
      else
        out << "monitoring virtual line " << made.name << " \u2014 point BRANNOC_COM1 at it\n";
      out.flush();
      return virtualLine_.get();
    }
    std::string note;
    const std::string problem = device_.Open(o.device, line, note);
    if (!problem.empty()) {
      err << "brannoc-cli monitor: " << problem << '\n';
      return nullptr;
    }
    if (!note.empty()) err << "brannoc-cli monitor: " << note << '\n';
    header_ = CaptureLineObject(false, o.device, line);
    if (o.json)
      out << header_ << '\n';
    else
      out << "monitoring " << o.device << " at " << line.baudRate << " baud, " << FrameName(line)
          << '\n';
    out.flush();
    return &device_;
  }

  // The line's object for a capture: {"device": ..., "baud": ..., "frame": ...}.
  const std::string& Header() const { return header_; }

 private:
  std::unique_ptr<monitor::LineReader> virtualLine_;
  DeviceLine device_;
  std::string header_;
};

// The exit status of a monitor's end, said on `err` where it failed.
int ExitStatusOf(const monitor::MonitorResult& result, std::ostream& err) {
  switch (result.end) {
    case monitor::MonitorEnd::Stopped:
    case monitor::MonitorEnd::EndOfInput:
      return kAllSent;
    case monitor::MonitorEnd::LineFailed:
    case monitor::MonitorEnd::RawFileFailed:
    case monitor::MonitorEnd::CaptureFileFailed:
      err << "brannoc-cli monitor: " << result.error << '\n';
      return kSomeFailed;
    case monitor::MonitorEnd::OutputFailed:
      return OutputFailed(result.outputError, err);
  }
  return kSomeFailed;
}

}  // namespace

int RunMonitorCommand(const MonitorCommandOptions& o, serial::SerialApi& api, std::ostream& out,
                      std::ostream& err) {
  const std::optional<LineSettings> line = CheckedLine(o, err);
  if (!line) return kUsageError;
  std::optional<monitor::MonitorOptions> options = MonitorOptionsFor(o, *line, err);
  if (!options) return kUsageError;

  // A reader that goes away (`monitor | head`) ends the monitor in order, so that its virtual
  // line is removed.
  IgnoreBrokenPipes();
  // Before any thread starts, so that every thread inherits the blocked signals. The terminal
  // closing ends the monitor in order too, so that its virtual line's name goes with it.
  SignalStop signals(SignalStop::HangUp::kStops);
  std::atomic<bool> stop{false};
  std::stop_callback bridge(signals.StopToken(), [&stop] { stop = true; });

  LineSource source(api);
  monitor::LineReader* reader = source.Open(o, *line, out, err);
  if (reader == nullptr) return kSomeFailed;
  options->captureHeader = source.Header();
  return ExitStatusOf(monitor::RunMonitor(*reader, *options, out, stop), err);
}

}  // namespace brannoc::cli
