// The control server on a Unix stream socket: one thread polls the listening socket, a wake-up
// descriptor and every client. Nothing a client does holds up another: sockets never block, a
// half line only waits in its client's buffer, and answers a client does not take are bounded
// (its requests are left unread meanwhile) until it is dropped.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "cli/control/control_server.h"

namespace brannoc::cli {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bytes taken from a client at a time.
constexpr std::size_t kReadChunk = 16 * 1024;
// Answers waiting for a client to take them, past which its next requests are left unread.
constexpr std::size_t kMostWaitingBytes = 64 * 1024;
// How long accepting rests when the process has no descriptor left for a new client.
constexpr auto kAcceptRest = 100ms;
// Connections the system holds for the server before it accepts them.
constexpr int kBacklog = 16;

// A descriptor, closed with its owner.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Descriptor() { Close(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// The socket address of `path`, which the caller has checked fits.
sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

ControlFailure Failed(const std::string& path, ControlRefusal refusal, std::string call = {},
                      int error = 0) {
  return ControlFailure{.path = path,
                        .refusal = refusal,
                        .call = std::move(call),
                        .systemError = error,
                        .mostPathBytes = 0};
}

// What is at `path` now: nothing, a leftover socket of a killed run (removed here), or a refusal.
std::optional<ControlFailure> ClearPath(const std::string& path) {
  struct stat node {};
  if (::lstat(path.c_str(), &node) != 0)
    return errno == ENOENT
               ? std::nullopt
               : std::optional(Failed(path, ControlRefusal::SystemError, "lstat", errno));
  if (!S_ISSOCK(node.st_mode)) return Failed(path, ControlRefusal::NotASocket);
  // A socket that takes a connection is a live run's. One that refuses it has nobody listening:
  // its run was killed before it could remove it.
  const Descriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return Failed(path, ControlRefusal::SystemError, "socket", errno);
  const sockaddr_un address = AddressOf(path);
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
      errno == EAGAIN)  // EAGAIN: a live listener with its queue full
    return Failed(path, ControlRefusal::InUse);
  if (errno != ECONNREFUSED) return Failed(path, ControlRefusal::SystemError, "connect", errno);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Failed(path, ControlRefusal::SystemError, "unlink", errno);
  return std::nullopt;
}

// A connected client and what is in flight with it.
struct Client {
  Descriptor socket;
  RequestLines requests;
  std::string answers;  // not yet written; those before `written` are
  std::size_t written = 0;
  Clock::time_point waiting;  // since answers last went out, while some wait
  bool inputEnded = false;    // it closed its sending side (or its connection)

  std::size_t Waiting() const { return answers.size() - written; }
  // Whether its next requests are wanted now: none is waiting to be answered, nor are too many
  // answers waiting for it.
  bool WantsInput() const {
    return !inputEnded && !requests.HasLine() && Waiting() < kMostWaitingBytes;
  }
  // Whether it is done with: its input ended and everything answered and written.
  bool Finished() const { return inputEnded && !requests.HasLine() && Waiting() == 0; }
};

class LinuxControlServer : public ControlServer {
 public:
  LinuxControlServer(std::string path, Descriptor listening, dev_t device, ino_t inode,
                     Descriptor wake, ControlHandler handler, const ControlBounds& bounds)
      : path_(std::move(path)),
        listening_(std::move(listening)),
        device_(device),
        inode_(inode),
        wake_(std::move(wake)),
        handler_(std::move(handler)),
        bounds_(bounds),
        thread_([this] { Serve(); }) {}

  ~LinuxControlServer() override {
    const std::uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    RemoveNodeIfOurs();
  }

  const std::string& Path() const override { return path_; }

 private:
  // Polls until woken by the destructor.
  void Serve() {
    std::vector<pollfd> polled;
    for (;;) {
      const Clock::time_point now = Clock::now();
      const bool accepting = now >= acceptRestUntil_;
      polled.assign({{wake_.get(), POLLIN, 0}, {accepting ? listening_.get() : -1, POLLIN, 0}});
      for (const Client& client : clients_) {
        const short events = static_cast<short>((client.WantsInput() ? POLLIN : 0) |
                                                (client.Waiting() ? POLLOUT : 0));
        polled.push_back({client.socket.get(), events, 0});
      }
      const int ready = ::poll(polled.data(), polled.size(), Timeout(now));
      if (ready < 0 && errno != EINTR) return;  // only a fault of the program's own gets here
      if (polled[0].revents != 0) return;
      const Clock::time_point then = Clock::now();
      std::vector<Client> kept;
      kept.reserve(clients_.size());
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        Client& client = clients_[i];
        if (Attend(client, ready > 0 ? polled[i + 2].revents : 0, then))
          kept.push_back(std::move(client));
      }
      clients_ = std::move(kept);
      if (accepting && (polled[1].revents & POLLIN)) Accept(then);
    }
  }

  // The poll's time-out: until the first client that takes no answers is due to be dropped, or
  // accepting resumes; none when nothing is due.
  int Timeout(Clock::time_point now) const {
    std::optional<Clock::time_point> due;
    if (now < acceptRestUntil_) due = acceptRestUntil_;
    for (const Client& client : clients_)
      if (client.Waiting() && (!due || client.waiting + bounds_.unreadAnswers < *due))
        due = client.waiting + bounds_.unreadAnswers;
    if (!due) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - now);
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  }

  // Reads, answers and writes what `events` allow; false when the client is to be dropped.
  bool Attend(Client& client, short events, Clock::time_point now) {
    if ((events & POLLOUT) && !Write(client, now)) return false;
    if ((events & (POLLIN | POLLHUP | POLLERR)) && client.WantsInput() && !Read(client))
      return false;
    Answer(client, now);
    if (client.Waiting() && !Write(client, now)) return false;
    if (client.Waiting() && now - client.waiting >= bounds_.unreadAnswers) return false;
    return !client.Finished();
  }

  // Takes what the client sent; false when its connection failed.
  static bool Read(Client& client) {
    char chunk[kReadChunk];
    const ssize_t got = ::recv(client.socket.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      client.requests.Feed({chunk, static_cast<std::size_t>(got)});
    } else if (got == 0) {
      client.inputEnded = true;
    } else if (errno != EAGAIN && errno != EINTR) {
      return false;
    }
    return true;
  }

  // Answers the client's whole requests while few enough answers wait for it; at the end of its
  // input, its unended last line too.
  void Answer(Client& client, Clock::time_point now) {
    while (client.Waiting() < kMostWaitingBytes) {
      std::optional<RequestLines::Line> line = client.requests.Next();
      if (!line && client.inputEnded) line = client.requests.Rest();
      if (!line) return;
      if (client.Waiting() == 0) client.waiting = now;
      client.answers += AnswerText(AnswerLine(*line, handler_));
    }
  }

  // Writes what waits as far as the client takes it; false when its connection failed.
  static bool Write(Client& client, Clock::time_point now) {
    while (client.Waiting() > 0) {
      const ssize_t sent = ::send(client.socket.get(), client.answers.data() + client.written,
                                  client.Waiting(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN;
      }
      client.written += static_cast<std::size_t>(sent);
      client.waiting = now;
    }
    client.answers.clear();
    client.written = 0;
    return true;
  }

  // Takes every connection waiting; those past the bound are told so and closed.
  void Accept(Clock::time_point now) {
    for (;;) {
      Descriptor socket(
          ::accept4(listening_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!socket) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: the connection stays queued, and accepting rests rather than spins.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          acceptRestUntil_ = now + kAcceptRest;
        return;
      }
      if (clients_.size() >= bounds_.clients) {
        const std::string refusal = AnswerText(
            FailedAnswer("refused", "this run already has " + std::to_string(bounds_.clients) +
                                        " control connections; close one and connect again"));
        [[maybe_unused]] const ssize_t sent =
            ::send(socket.get(), refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        continue;
      }
      clients_.emplace_back().socket = std::move(socket);
    }
  }

  // Removes the node at the path while it is still the one bound here: another run may have
  // taken the path over since.
  void RemoveNodeIfOurs() const {
    struct stat node {};
    if (::lstat(path_.c_str(), &node) == 0 && S_ISSOCK(node.st_mode) && node.st_dev == device_ &&
        node.st_ino == inode_)
      ::unlink(path_.c_str());
  }

  const std::string path_;
  const Descriptor listening_;
  const dev_t device_;
  const ino_t inode_;
  const Descriptor wake_;
  const ControlHandler handler_;
  const ControlBounds bounds_;
  std::vector<Client> clients_;          // the server thread's alone
  Clock::time_point acceptRestUntil_{};  // the server thread's alone
  std::thread thread_;                   // last: it starts once the rest is there
};

}  // namespace

std::variant<std::unique_ptr<ControlServer>, ControlFailure> StartControlServer(
    const std::string& path, ControlHandler handler, const ControlBounds& bounds) {
  // An empty path or one with a NUL would name an abstract socket, which has no node to guard.
  if (path.empty() || path.find('\0') != std::string::npos)
    return Failed(path, ControlRefusal::SystemError, "bind", EINVAL);
  constexpr std::size_t kMostPathBytes = sizeof(sockaddr_un::sun_path) - 1;
  if (path.size() > kMostPathBytes) {
    ControlFailure failure = Failed(path, ControlRefusal::PathTooLong);
    failure.mostPathBytes = kMostPathBytes;
    return failure;
  }
  if (std::optional<ControlFailure> refused = ClearPath(path)) return *std::move(refused);

  Descriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listening) return Failed(path, ControlRefusal::SystemError, "socket", errno);
  // Linux makes the node with the socket's own mode (less the umask): set before bind, the node
  // is owner-only from its first moment, with no chmod after it to race.
  if (::fchmod(listening.get(), 0600) != 0)
    return Failed(path, ControlRefusal::SystemError, "fchmod", errno);
  const sockaddr_un address = AddressOf(path);
  if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return errno == EADDRINUSE ? Failed(path, ControlRefusal::InUse)
                               : Failed(path, ControlRefusal::SystemError, "bind", errno);
  struct stat node {};
  if (::lstat(path.c_str(), &node) != 0)
    return Failed(path, ControlRefusal::SystemError, "lstat", errno);
  if (::listen(listening.get(), kBacklog) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return Failed(path, ControlRefusal::SystemError, "listen", error);
  }
  Descriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    const int error = errno;
    ::unlink(path.c_str());
    return Failed(path, ControlRefusal::SystemError, "eventfd", error);
  }
  return std::make_unique<LinuxControlServer>(path, std::move(listening), node.st_dev, node.st_ino,
                                              std::move(wake), std::move(handler), bounds);
}

}  // namespace brannoc::cli
