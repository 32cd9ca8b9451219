// The monitor's reader on a POSIX descriptor: a virtual line's pseudo-terminal, a pipe.
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "cli/monitor/monitor.h"
#include "platform/errno_text.h"

namespace brannoc::monitor {
namespace {

LineRead Failed(const std::string& what, int error) {
  return LineRead::Failed(what + ": " + ErrnoText(error));
}

// Waits in poll() and reads whatever is waiting.
class DescriptorReader : public LineReader {
 public:
  explicit DescriptorReader(int fd) : fd_(fd) {}

  LineRead Read(std::span<char> buffer, std::chrono::milliseconds wait) override {
    pollfd ready{fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
    if (polled < 0) return errno == EINTR ? LineRead{} : Failed("cannot wait for the line", errno);
    if (polled == 0) return {};
    // A hang-up may come with the last bytes still to read: read until read() says the end.
    if ((ready.revents & (POLLIN | POLLHUP)) != 0) return ReadWaiting(buffer);
    if ((ready.revents & (POLLERR | POLLNVAL)) != 0)
      return LineRead::Failed("the line reports an error");
    return {};
  }

 private:
  LineRead ReadWaiting(std::span<char> buffer) const {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n > 0) return LineRead::Bytes(static_cast<std::size_t>(n));
    if (n == 0) return LineRead::Ended();
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return Failed("cannot read the line", errno);
  }

  int fd_;
};

}  // namespace

std::unique_ptr<LineReader> ReadDescriptor(int fd) {
  return std::make_unique<DescriptorReader>(fd);
}

MonitorResult RunMonitor(int fd, const MonitorOptions& options, std::ostream& out,
                         const std::atomic<bool>& stop) {
  DescriptorReader reader(fd);
  return RunMonitor(reader, options, out, stop);
}

}  // namespace brannoc::monitor
