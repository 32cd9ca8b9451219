/*
 * Sets up the options of the monitor subcommand and carries it out. The options are checked first,
 * then stop signals are arranged, then the line is opened, either a new pseudo-terminal or a real
 * device with its locks, and last RunMonitor reads it until it ends. Both kinds of line come down
 * to one file descriptor and one capture header, so the reading does not depend on which was
 * chosen. The objects that own the descriptor are locals of RunMonitorCommand and outlast the
 * reading.
 */
#include "cli/monitor_command.h"

#include "cli/option_texts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stop_token>
#include <system_error>
#include <utility>

#include "cli/capture.h"
#include "cli/exit_status.h"
#include "cli/monitor/monitor.h"
#include "cli/monitor/virtual_line.h"
#include "cli/signal_stop.h"
#include "platform/file_text.h"
#include "platform/ports/lock_file.h"
#include "transmit/messages.h"

namespace brannoc::cli {
namespace {

using namespace std::chrono;

// The rates cfsetspeed takes by name; others would need termios2's free rate.
constexpr std::pair<int, speed_t> kStandardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000}};

// The longest quiet time --gap takes, in milliseconds: far beyond any line's pause within a
// message.
constexpr double kLongestGap = 60000;

// DeviceLine::Open dereferences the result without a test, so a device's rate must have been
// looked up here before; RunMonitorCommand does that and refuses a rate outside the table, such as
// 12345.
std::optional<speed_t> StandardRate(int baud) {
  for (const auto& [rate, code] : kStandardRates)
    if (rate == baud) return code;
  return std::nullopt;
}

// The whole text must be one positive decimal int: "9600" gives 9600, while "9600x" stops short of
// the end, and an empty text, a leading plus, zero, a negative or a number too large for int gives
// nullopt.
std::optional<int> ParseBaud(const std::string& text) {
  int baud = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), baud);
  if (error != std::errc() || end != text.data() + text.size() || baud <= 0) return std::nullopt;
  return baud;
}

std::vector<monitor::NamedMessage> SampleReferences() {
  std::vector<monitor::NamedMessage> references;
  for (const SampleMessage& message : SampleMessages())
    references.push_back({std::string(message.name), SampleMessageBytes(message)});
  return references;
}

// An open device with its locks; everything is given back when it goes.
class DeviceLine {
 public:
  // This body runs before lock_ is destroyed, so the device is closed first and the lock file goes
  // last.
  ~DeviceLine() {
    if (fd_ >= 0) ::close(fd_);  // also drops the flock and the exclusive mode
  }
  int Fd() const { return fd_; }

  // Takes the lock file, opens the device without making it our terminal, takes flock and
  // TIOCEXCL, and sets it raw at `frame`. Empty on success, else what went wrong.
  std::string Open(const std::string& device, const monitor::LineFrame& frame, char parity) {
    // The lock file comes before the open, so a device that another process holds is refused
    // without being touched.
    lock_ = ports::LockFile(device);
    const ports::LockAttempt& attempt = lock_.Attempt();
    switch (attempt.result) {
      case ports::LockAttempt::Result::Taken:
      // Going on without a lock file still leaves flock and TIOCEXCL below to keep others out.
      case ports::LockAttempt::Result::NoFolderAccess:  // no lock file to honour or take
        break;
      case ports::LockAttempt::Result::HeldBy:
        return device + " is in use: process " + std::to_string(attempt.holder) +
               " holds its lock file " + attempt.path;
      case ports::LockAttempt::Result::Foreign:
        return device + " is refused: " + attempt.path + " is in the way and is no lock file";
      case ports::LockAttempt::Result::Error:
        return device + " is refused: its lock file " + attempt.path +
               " cannot be taken: " + ErrnoText(attempt.error);
    }
    // O_NONBLOCK so that a modem line without carrier does not hold the open; RunMonitor polls.
    fd_ = ::open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return "cannot open " + device + ": " + ErrnoText(errno);
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting, which tells a
    // busy device from other failures.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0)
      return errno == EWOULDBLOCK ? device + " is in use: another program holds it (flock)"
                                  : "cannot lock " + device + ": " + ErrnoText(errno);
    // flock binds only programs that ask for it too. TIOCEXCL makes later opens by ordinary
    // processes fail, and it is also the first call that a file which is no terminal refuses.
    if (::ioctl(fd_, TIOCEXCL) != 0) return device + " is no serial line: " + ErrnoText(errno);
    termios line{};
    if (::tcgetattr(fd_, &line) != 0) return device + " is no serial line: " + ErrnoText(errno);
    ::cfmakeraw(&line);
    // cfmakeraw leaves CS8 in the size field, and CS7 or-ed into that would still read as CS8, so
    // CSIZE has to be cleared first. The other bits drop stop bits, parity and flow control left
    // by an earlier user.
    line.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
    // CREAD turns the receiver on; CLOCAL ignores the modem status lines, so a missing carrier
    // does not matter.
    line.c_cflag |= CREAD | CLOCAL;
    constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    // dataBits must be 5 to 8: 5 picks index 0 (CS5) and 8 picks index 3 (CS8); anything else
    // would read outside the table.
    line.c_cflag |= kSizes[frame.dataBits - 5];
    if (frame.stopBits == 2) line.c_cflag |= CSTOPB;
    if (parity != 'N') line.c_cflag |= PARENB;
    // With CMSPAR, PARODD chooses the fixed level instead of odd parity: M sets PARENB, PARODD and
    // CMSPAR, S sets PARENB and CMSPAR, O sets PARENB and PARODD, and E sets PARENB alone.
    if (parity == 'O' || parity == 'M') line.c_cflag |= PARODD;
    if (parity == 'M' || parity == 'S') line.c_cflag |= CMSPAR;  // parity bit fixed at 1 or 0
    line.c_cc[VMIN] = 0;
    line.c_cc[VTIME] = 0;
    ::cfsetspeed(&line, *StandardRate(frame.baud));
    if (::tcsetattr(fd_, TCSANOW, &line) != 0)
      return "cannot set " + device + " up: " + ErrnoText(errno);
    ::tcflush(fd_, TCIFLUSH);  // what waited from before the monitor is no message of this run
    return {};
  }

 private:
  ports::LockFile lock_;
  // Stays -1 until the open succeeds, so the destructor closes nothing after an early refusal.
  int fd_ = -1;
};

}  // namespace

// The parse writes straight into `o`, which must therefore outlive it, and the defaults shown in
// the help are the values `o` holds at this call. Baud and frame are kept as text here and judged
// in RunMonitorCommand.
CLI::App* AddMonitorCommand(CLI::App& app, MonitorCommandOptions& o) {
  CLI::App* monitor = app.add_subcommand(
      "monitor",
      "Show what arrives on a serial line, message by message, named after the sample messages.");
  CLI::Option* device =
      monitor->add_option("DEVICE", o.device, "The serial device to read, such as /dev/ttyUSB0")
          ->type_name("DEVICE");
  CLI::Option* virtualLine = monitor->add_flag(
      "--virtual", o.virtualLine,
      "Read a new virtual line instead: a pseudo-terminal whose sending end is named "
      "$XDG_RUNTIME_DIR/brannoc/lineN (or /tmp/brannoc-<uid>/lineN) while the monitor runs");
  // This catches both being given. Neither being given passes the parse and is refused at the
  // start of RunMonitorCommand.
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
  // RunMonitorCommand reads an empty template name as "not given", so an empty one is refused here
  // rather than dropping the check silently.
  monitor
      ->add_option("-t,--template", o.templateFile,
                   "Check each message against the template FILE's shape and checksums, and "
                   "count the good and bad ones")
      ->type_name("FILE")
      ->check(NotEmpty());
  monitor->footer(
      "SIGINT or SIGTERM ends the monitor; a virtual line's name is removed then.\n"
      "Exit status: 0 stopped, 1 the line could not be opened or failed, 2 an option was "
      "refused, 3 standard output could not be written.");
  return monitor;
}

int RunMonitorCommand(const MonitorCommandOptions& o, std::ostream& out, std::ostream& err) {
  // The two sides are equal when both or neither were given: true == true with --virtual and a
  // device, false == false with nothing.
  if (o.virtualLine == !o.device.empty()) {
    err << "brannoc-cli monitor: give either DEVICE or --virtual\n";
    return kUsageError;
  }
  const std::optional<int> baud = ParseBaud(o.baud);
  if (!baud) {
    err << "brannoc-cli monitor: \"" << o.baud << "\" is no baud rate\n";
    return kUsageError;
  }
  // A virtual line is not set to a rate, so it takes any positive one; the number still goes into
  // the frame and the capture header.
  if (!o.virtualLine && !StandardRate(*baud)) {
    err << "brannoc-cli monitor: " << *baud << " baud is no standard rate\n";
    return kUsageError;
  }
  const std::optional<monitor::LineFrame> frame = monitor::ParseFrame(o.frame, *baud);
  if (!frame) {
    err << "brannoc-cli monitor: \"" << o.frame << "\" is no frame such as 8N1 or 7E1\n";
    return kUsageError;
  }

  monitor::MonitorOptions options;
  // A --gap of 7.5 becomes 7500 microseconds; finer fractions are cut off.
  options.splitter.gap =
      o.gapMilliseconds
          ? duration_cast<microseconds>(duration<double, std::milli>(*o.gapMilliseconds))
          : monitor::DefaultQuietGap(*frame);
  options.references = SampleReferences();
  options.json = o.json;
  // A status line among the JSON objects would spoil them for a reader, so --json turns it off as
  // --quiet-status does.
  if (o.json || o.quietStatus)
    options.status = monitor::StatusMode::Off;
  else
    options.status =
        ::isatty(STDOUT_FILENO) ? monitor::StatusMode::InPlace : monitor::StatusMode::Periodic;
  if (!o.rawFile.empty()) options.rawFile = o.rawFile;
  if (!o.captureFile.empty()) options.captureFile = o.captureFile;
  if (!o.templateFile.empty()) {
    try {
      // Loaded before the line is opened, so a refused template ends the run without touching the
      // device.
      options.messageTemplate = LoadTemplate(o.templateFile);
    } catch (const Exception& refused) {
      err << "brannoc-cli monitor: " << refused.Message() << '\n';
      return kUsageError;
    }
  }

  // Before any thread starts, so that every thread inherits the blocked signals.
  SignalStop signals;
  // The callback runs on the thread that requests the stop, hence the atomic. `bridge` is declared
  // after `stop` and `signals`, so it is unregistered before either is destroyed.
  std::atomic<bool> stop{false};
  std::stop_callback bridge(signals.StopToken(), [&stop] { stop = true; });

  // `fd` is only borrowed from one of these two, so they are declared outside the branches and
  // must live until RunMonitor returns.
  std::optional<monitor::VirtualLine> virtualLine;
  DeviceLine device;
  int fd = -1;
  if (o.virtualLine) {
    try {
      virtualLine.emplace();
    } catch (const std::system_error& error) {
      err << "brannoc-cli monitor: cannot make a virtual line: " << error.what() << '\n';
      return kSomeFailed;
    }
    fd = virtualLine->MasterFd();
    const std::string name = virtualLine->LinkPath().string();
    options.captureHeader = CaptureLineObject(true, name, *baud, o.frame);
    if (o.json)
      out << options.captureHeader << '\n';
    else
      out << "monitoring virtual line " << name << " \u2014 point BRANNOC_COM1 at it\n";
  } else {
    const std::string parityCode(1, o.frame.size() > 1 ? o.frame[1] : 'N');
    // Open compares capital letters only: an 'n' left as it is would count as a parity and switch
    // PARENB on.
    const char parity = static_cast<char>(std::toupper(static_cast<unsigned char>(parityCode[0])));
    const std::string problem = device.Open(o.device, *frame, parity);
    if (!problem.empty()) {
      err << "brannoc-cli monitor: " << problem << '\n';
      return kSomeFailed;
    }
    fd = device.Fd();
    options.captureHeader = CaptureLineObject(false, o.device, *baud, o.frame);
    if (o.json)
      out << options.captureHeader << '\n';
    else
      out << "monitoring " << o.device << " at " << *baud << " baud, " << o.frame << '\n';
  }
  // Flushed now so that a script waiting for the line's name gets it before the first message
  // arrives.
  out.flush();

  const monitor::MonitorResult result = monitor::RunMonitor(fd, options, out, stop);
  switch (result.end) {
    case monitor::MonitorEnd::Stopped:
    case monitor::MonitorEnd::EndOfInput:
      // A signal is the usual way to end a monitor, so it counts as success, and so does the end
      // of the input.
      return kAllSent;
    case monitor::MonitorEnd::LineFailed:
    case monitor::MonitorEnd::RawFileFailed:
    case monitor::MonitorEnd::CaptureFileFailed:
      err << "brannoc-cli monitor: " << result.error << '\n';
      return kSomeFailed;
  }
  return kSomeFailed;
}

}  // namespace brannoc::cli
