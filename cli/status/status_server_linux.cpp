// The status server on cpp-httplib (Debian's libcpp-httplib). The library parses requests and
// routes them; what reaches it is bounded here: every connection has one deadline for all of its
// reading and writing, counted from when it was accepted, and may read at most kMostRequestBytes
// (no request here has a body), it serves one request and is closed, a fixed number of connections
// are served or wait at once and any more are closed as they come, and nothing but the three
// answers exists: no files, no other methods.
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/status/status_server.h"
#include "cli/status/status_texts.h"

namespace brannoc::cli {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The bounds on what a client may take of the program.
struct Bounds {
  // For a connection's request and answer, all of it, from when it was accepted: time spent
  // waiting for a worker counts, so that a connection behind idle ones is served within it.
  std::chrono::milliseconds deadline;
  std::size_t mostRequestBytes;  // request line and headers
  std::size_t workers;           // connections served at once
  std::size_t waiting;           // connections accepted and waiting for a worker
};
constexpr Bounds kBounds{.deadline = 5s, .mostRequestBytes = 16 * 1024, .workers = 2, .waiting = 8};

// A connection as the library reads and writes it, within its deadline and its byte budget: a read
// past either fails, and so ends the request.
class BoundedStream : public httplib::Stream {
 public:
  BoundedStream(int socket, Clock::time_point deadline) : socket_(socket), deadline_(deadline) {}

  bool is_readable() const override { return Wait(POLLIN); }
  bool is_writable() const override { return Wait(POLLOUT); }

  ssize_t read(char* into, size_t size) override {
    if (read_ >= kBounds.mostRequestBytes || !Wait(POLLIN)) return -1;
    const ssize_t got = ::recv(socket_, into, std::min(size, kBounds.mostRequestBytes - read_), 0);
    if (got > 0) read_ += static_cast<std::size_t>(got);
    return got;
  }

  ssize_t write(const char* from, size_t size) override {
    size_t sent = 0;
    while (sent < size) {
      if (!Wait(POLLOUT)) return -1;
      const ssize_t n = ::send(socket_, from + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EINTR && errno != EAGAIN) return -1;
      if (n > 0) sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(sent);
  }

  // Addresses are neither logged nor answered with.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  int socket() const override { return socket_; }

 private:
  // Whether the socket is ready for `events` before the deadline.
  bool Wait(short events) const {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left <= 0ms) return false;
      pollfd ready{socket_, events, 0};
      const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (n > 0) return (ready.revents & (events | POLLHUP | POLLERR)) != 0;
      if (n == 0 || errno != EINTR) return false;
    }
  }

  int socket_;
  Clock::time_point deadline_;
  std::size_t read_ = 0;
};

// Set on the accepting thread while it closes a connection there is no room for.
thread_local bool closingUnserved = false;
// Set on a worker while it serves a connection: when that connection was accepted.
thread_local Clock::time_point servingAccepted{};

// A fixed number of workers and a bounded queue of connections waiting for them. A connection that
// finds the queue full is closed at once on the accepting thread (the library hands over only the
// task, so the task runs there with closingUnserved set). The library calls enqueue right after
// accepting, so the time of the call is the connection's acceptance; a worker serves it with
// servingAccepted set to that.
class BoundedQueue : public httplib::TaskQueue {
 public:
  BoundedQueue() {
    for (std::size_t i = 0; i < kBounds.workers; ++i) workers_.emplace_back([this] { Work(); });
  }
  ~BoundedQueue() override { shutdown(); }

  void enqueue(std::function<void()> task) override {
    {
      const std::lock_guard lock(mutex_);
      if (tasks_.size() < kBounds.waiting) {
        tasks_.push_back({std::move(task), Clock::now()});
        wake_.notify_one();
        return;
      }
    }
    closingUnserved = true;
    task();
    closingUnserved = false;
  }

  void shutdown() override {
    {
      const std::lock_guard lock(mutex_);
      ending_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_)
      if (worker.joinable()) worker.join();
  }

 private:
  // Serves waiting connections until shut down and none wait.
  void Work() {
    for (;;) {
      Waiting task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return ending_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      servingAccepted = task.accepted;
      task.serve();
    }
  }

  // A connection waiting for a worker.
  struct Waiting {
    std::function<void()> serve;
    Clock::time_point accepted;
  };

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Waiting> tasks_;
  bool ending_ = false;
  std::vector<std::thread> workers_;
};

// The library's server with each connection taken through a BoundedStream, one request each.
class BoundedServer : public httplib::Server {
 private:
  bool process_and_close_socket(int socket) override {
    bool served = false;
    if (!closingUnserved) {
      // A connection whose deadline passed while it waited is closed without a word.
      BoundedStream stream(socket, servingAccepted + kBounds.deadline);
      bool closedByClient = false;
      served = process_request(stream, true, closedByClient, [](httplib::Request&) {});
    }
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
    return served;
  }
};

// Headers every answer carries: never cached, never sniffed as another type.
const httplib::Headers kCommonHeaders{{"Cache-Control", "no-store"},
                                      {"X-Content-Type-Options", "nosniff"}};
// The page runs its own inline script and style, reads status.json from here, and nothing else.
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The server's routes: the three answers, 405 for any method but GET and HEAD, a short text for
// any other path.
void Route(BoundedServer& server, const Watchboard& board) {
  server.set_default_headers(kCommonHeaders);
  server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& answer) {
    if (request.method == "GET" || request.method == "HEAD")
      return httplib::Server::HandlerResponse::Unhandled;
    answer.status = 405;
    answer.set_header("Allow", "GET, HEAD");
    answer.set_content("Only GET and HEAD are answered here.\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& answer) {
    if (answer.status == 404)
      answer.set_content("Nothing here: this server answers /, /status.json and /metrics.\n",
                         "text/plain; charset=utf-8");
  });
  server.Get("/metrics", [&board](const httplib::Request&, httplib::Response& answer) {
    answer.set_content(MetricsText(TakeSnapshot(board)),
                       "text/plain; version=0.0.4; charset=utf-8");
  });
  server.Get("/status.json", [&board](const httplib::Request&, httplib::Response& answer) {
    answer.set_content(StatusJson(TakeSnapshot(board)), "application/json");
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& answer) {
    answer.set_header("Content-Security-Policy", kPagePolicy);
    const std::string_view page = StatusPage();
    answer.set_content(page.data(), page.size(), "text/html; charset=utf-8");
  });
}

// The server accepting on a thread of its own from construction; destroying it stops accepting
// and waits for the connections in progress, each within its deadline.
class RunningServer : public StatusServer {
 public:
  // Returns once the server accepts connections: until then the library's stop() would do
  // nothing, and the destructor would wait for a server that never ends.
  RunningServer(std::unique_ptr<BoundedServer> server, std::string url)
      : server_(std::move(server)),
        url_(std::move(url)),
        thread_([this] { server_->listen_after_bind(); }) {
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  ~RunningServer() override {
    server_->stop();
    thread_.join();
  }
  std::string Url() const override { return url_; }

 private:
  std::unique_ptr<BoundedServer> server_;
  std::string url_;
  std::thread thread_;  // last: it starts once the rest is there
};

}  // namespace

std::variant<std::unique_ptr<StatusServer>, ListenFailure> StartStatusServer(
    const ListenAddress& address, const Watchboard& board) {
  auto server = std::make_unique<BoundedServer>();
  server->new_task_queue = [] { return new BoundedQueue; };
  // The library's own choice takes SO_REUSEPORT, which would let a second program listen on the
  // same port beside this one; only a port left in TIME_WAIT may be taken again.
  server->set_socket_options([](int socket) {
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server->set_payload_max_length(0);
  Route(*server, board);

  errno = 0;
  const int port = address.port == 0
                       ? server->bind_to_any_port(address.host)
                       : (server->bind_to_port(address.host, address.port) ? address.port : -1);
  if (port <= 0)
    return ListenFailure{.address = address, .systemError = errno, .unavailable = false};
  return std::make_unique<RunningServer>(std::move(server),
                                         "http://" + HostAndPort(address.host, port) + "/");
}

}  // namespace brannoc::cli
