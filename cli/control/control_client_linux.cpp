// Asking over a Unix stream socket, non-blocking, every wait a poll bounded by one deadline.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "cli/control/control_client.h"
#include "cli/process/json_text.h"

namespace brannoc::cli {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A socket to the run, closed at the end of the asking.
class Connection {
 public:
  Connection(std::string path, Clock::time_point deadline, std::chrono::milliseconds patience)
      : path_(std::move(path)), deadline_(deadline), patience_(patience) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::optional<AskFailure> Connect() {
    sockaddr_un address{};
    if (path_.empty() || path_.size() >= sizeof address.sun_path ||
        path_.find('\0') != std::string::npos)
      return Failure(AskStep::Connect, path_.empty() ? ENOENT : ENAMETOOLONG);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return Failure(AskStep::Connect, errno);
    for (;;) {
      if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return std::nullopt;
      if (errno == EINTR) continue;
      // A local socket says EAGAIN, rather than waiting, while the run's queue of connections is
      // full: it is busy, not gone.
      if (errno != EAGAIN) return Failure(AskStep::Connect, errno);
      if (Clock::now() >= deadline_) return Failure(AskStep::TimedOut, 0);
      std::this_thread::sleep_for(10ms);
    }
  }

  std::optional<AskFailure> Send(const std::string& text) {
    for (std::size_t sent = 0; sent < text.size();) {
      if (std::optional<AskFailure> late = Wait(POLLOUT, AskStep::Send)) return late;
      const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n >= 0)
        sent += static_cast<std::size_t>(n);
      else if (errno != EINTR && errno != EAGAIN)
        return Failure(AskStep::Send, errno);
    }
    return std::nullopt;
  }

  // The first line the run writes, without its newline.
  std::variant<std::string, AskFailure> ReceiveLine() {
    std::string line;
    for (;;) {
      if (std::optional<AskFailure> late = Wait(POLLIN, AskStep::Receive)) return *late;
      char chunk[16 * 1024];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0) return *Failure(AskStep::Closed, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return *Failure(AskStep::Receive, errno);
      }
      const std::size_t before = line.size();
      line.append(chunk, static_cast<std::size_t>(n));
      const std::size_t end = line.find('\n', before);
      if (end != std::string::npos) return line.substr(0, end);
      if (line.size() > kMostAnswerBytes) {
        AskFailure failure = *Failure(AskStep::NotAnAnswer, 0);
        failure.detail = "it is longer than " + std::to_string(kMostAnswerBytes) + " bytes";
        return failure;
      }
    }
  }

 private:
  std::optional<AskFailure> Failure(AskStep step, int error) const {
    return AskFailure{
        .path = path_, .step = step, .systemError = error, .detail = {}, .patience = patience_};
  }

  // Waits until the socket is ready for `events`; a failure of `step` when it failed, TimedOut
  // when the deadline passed first.
  std::optional<AskFailure> Wait(short events, AskStep step) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left <= 0ms) return Failure(AskStep::TimedOut, 0);
      pollfd ready{fd_, events, 0};
      const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (n > 0) return std::nullopt;  // an error or hang-up shows in the call that follows
      if (n < 0 && errno != EINTR) return Failure(step, errno);
    }
  }

  const std::string path_;
  const Clock::time_point deadline_;
  const std::chrono::milliseconds patience_;
  int fd_ = -1;
};

}  // namespace

std::variant<nlohmann::ordered_json, AskFailure> AskControl(const std::string& path,
                                                            const nlohmann::ordered_json& request,
                                                            std::chrono::milliseconds patience) {
  Connection connection(path, Clock::now() + patience, patience);
  if (std::optional<AskFailure> failed = connection.Connect()) return *failed;
  const std::optional<AskFailure> unsent = connection.Send(JsonText(request) + "\n");
  // A run that turned the connection away (too many clients) said why before closing it.
  std::variant<std::string, AskFailure> line = connection.ReceiveLine();
  if (auto* failed = std::get_if<AskFailure>(&line)) return unsent ? *unsent : *failed;
  return ReadAnswer(path, std::get<std::string>(line));
}

}  // namespace brannoc::cli
