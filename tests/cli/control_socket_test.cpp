// The control socket's transport against a real socket in a temporary folder, with a handler that
// echoes: what the transport answers on its own, clients that stall or never read, the path it is
// given, and the client that asks it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "cli/control/control_client.h"
#include "cli/control/control_server.h"
#include "tests/support/unique_dir.h"

namespace brannoc::cli {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The handler of these tests: "refuse" refused, "throw" throws, anything else echoed back.
nlohmann::ordered_json Echo(const Json& request) {
  const std::string command = request.value("command", "");
  if (command == "refuse") return FailedAnswer("refused", "no line 'x' here");
  if (command == "throw") throw std::runtime_error("the line is gone");
  return {{"ok", true}, {"echo", nlohmann::ordered_json::parse(request.dump())}};
}

// A socket bound at `path` and left listening or closed, as another run's or a killed one's.
int BoundSocket(const std::string& path, bool listening) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  if (listening) {
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  return fd;
}

// A client speaking raw bytes, as a test program would.
class Peer {
 public:
  explicit Peer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void Send(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Ends what it sends, as a client at the end of its input does; it still reads.
  void EndSending() const { ::shutdown(fd_, SHUT_WR); }

  // Sends `bytes` over and over, never reading, whenever the server takes more, until it has
  // taken none for `quiet` (most likely it stopped reading) or the connection failed. True when
  // the connection failed: the server dropped it.
  bool SendWhileTaken(std::string_view bytes, std::chrono::milliseconds quiet) const {
    for (;;) {
      if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) continue;
      if (errno != EAGAIN) return true;
      pollfd writable{fd_, POLLOUT, 0};
      const int ready = ::poll(&writable, 1, static_cast<int>(quiet.count()));
      if (ready == 0) return false;
      if (writable.revents & (POLLHUP | POLLERR)) return true;
    }
  }

  // The next answer line, parsed; null when none came within 10 s or the server closed first.
  Json Answer() {
    const auto deadline = Clock::now() + 10s;
    for (std::size_t end; (end = read_.find('\n')) == std::string::npos;) {
      pollfd ready{fd_, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return nullptr;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return nullptr;
      read_.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t end = read_.find('\n');
    const Json answer = Json::parse(read_.substr(0, end));
    read_.erase(0, end + 1);
    return answer;
  }

  // Whether the server closed the connection within 10 s, seen without reading a byte.
  bool Dropped() const {
    pollfd hangUp{fd_, 0, 0};
    return ::poll(&hangUp, 1, 10000) == 1 && (hangUp.revents & (POLLHUP | POLLERR));
  }

  // Whether the server ended the connection: every byte read up to the end within 10 s.
  bool EndedByServer() {
    while (Answer() != nullptr) {
    }
    char byte;
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 10000) == 1 && ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_ = -1;
  std::string read_;
};

class ControlSocketTest : public testing::Test {
 protected:
  void TearDown() override { fs::remove_all(dir); }

  // A server at `at` with the echoing handler; the test fails when it does not start.
  std::unique_ptr<ControlServer> Start(const std::string& at, const ControlBounds& bounds = {}) {
    auto started = StartControlServer(at, Echo, bounds);
    if (auto* failure = std::get_if<ControlFailure>(&started)) {
      ADD_FAILURE() << DescribeControlFailure(*failure);
      return nullptr;
    }
    return std::move(std::get<std::unique_ptr<ControlServer>>(started));
  }

  const fs::path dir = test::MakeUniqueDir("brannoc-control");
  const std::string path = (dir / "control").string();
};

TEST_F(ControlSocketTest, EachLineIsAnsweredAndTheConnectionGoesOnWhateverItHeld) {
  struct Case {
    const char* name;
    std::string sent;
    bool ok;
    const char* kind;  // for ok false
    Json id;           // echoed; null: none
  };
  const Case cases[] = {
      {"not JSON", "volts?\n", false, "malformed", nullptr},
      {"an empty line", "\n", false, "malformed", nullptr},
      {"an array", "[{\"command\":\"lines\"}]\n", false, "malformed", nullptr},
      {"two objects on a line", "{\"command\":\"a\"} {\"command\":\"b\"}\n", false, "malformed",
       nullptr},
      {"a string not UTF-8", "{\"command\":\"\xff\"}\n", false, "malformed", nullptr},
      {"an array nested far too deep", std::string(30000, '[') + std::string(30000, ']') + "\n",
       false, "malformed", nullptr},
      {"an object nested too deep, with brackets in strings not counted",
       "{\"command\":\"x\",\"id\":5,\"a\":" + std::string(32, '[') + std::string(32, ']') +
           ",\"b\":\"[[[\\\"[[\"}\n",
       false, "malformed", nullptr},
      {"an object nested as deep as taken",
       "{\"command\":\"x\",\"a\":" + std::string(31, '[') + "\"]]]\"" + std::string(31, ']') +
           "}\n",
       true, nullptr, nullptr},
      {"a request", "{\"command\":\"lines\"}\n", true, nullptr, nullptr},
      {"a request ended by CR LF", "{\"command\":\"lines\"}\r\n", true, nullptr, nullptr},
      {"a number id", "{\"command\":\"lines\",\"id\":7}\n", true, nullptr, 7},
      {"an object id on a refusal", "{\"command\":\"refuse\",\"id\":{\"n\":[1]}}\n", false,
       "refused", Json{{"n", {1}}}},
      {"a handler that throws", "{\"command\":\"throw\",\"id\":\"t\"}\n", false, "refused", "t"},
  };
  const auto server = Start(path);
  ASSERT_TRUE(server);
  for (const Case& c : cases) {
    Peer peer(path);
    peer.Send(c.sent + "{\"command\":\"after\",\"id\":2}\n");
    const Json answer = peer.Answer();
    ASSERT_TRUE(answer.is_object()) << c.name;
    EXPECT_EQ(answer["ok"], c.ok) << c.name << ": " << answer;
    if (!c.ok) {
      EXPECT_EQ(answer["kind"], c.kind) << c.name;
      EXPECT_TRUE(answer["error"].is_string() && !answer["error"].get<std::string>().empty())
          << c.name;
    }
    EXPECT_EQ(answer.contains("id"), !c.id.is_null()) << c.name << ": " << answer;
    if (!c.id.is_null()) {
      EXPECT_EQ(answer["id"], c.id) << c.name;
    }
    const Json after = peer.Answer();
    EXPECT_EQ(after, (Json{{"ok", true}, {"echo", {{"command", "after"}, {"id", 2}}}, {"id", 2}}))
        << c.name;
  }
}

TEST_F(ControlSocketTest, AnOversizedLineIsRefusedAsSoonAsKnownAndDiscardedToItsNewline) {
  const auto server = Start(path);
  ASSERT_TRUE(server);
  // The longest line taken: a request of exactly the bound.
  const std::string head = "{\"command\":\"big\",\"pad\":\"";
  const std::string fits = head + std::string(kMostRequestBytes - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(fits.size(), kMostRequestBytes);
  Peer peer(path);
  peer.Send(fits + "\n");
  EXPECT_EQ(peer.Answer()["ok"], true);

  // One byte more, with no newline yet: refused at once; the rest of that line, when it comes, is
  // no request of its own.
  peer.Send(fits + "a");
  const Json refused = peer.Answer();
  EXPECT_EQ(refused["kind"], "malformed") << refused;
  peer.Send(std::string(100000, 'b') + "\"}\n{\"command\":\"next\",\"id\":3}\n");
  const Json next = peer.Answer();
  EXPECT_EQ(next["ok"], true) << next;
  EXPECT_EQ(next["id"], 3);

  // A whole oversized line in one write, then a request in the same write.
  peer.Send(std::string(kMostRequestBytes + 1, 'c') + "\n{\"command\":\"last\"}\n");
  EXPECT_EQ(peer.Answer()["kind"], "malformed");
  EXPECT_EQ(peer.Answer()["echo"]["command"], "last");
}

TEST_F(ControlSocketTest, AClientStalledHalfwayHoldsUpNoOther) {
  const auto server = Start(path);
  ASSERT_TRUE(server);
  Peer stalled(path);
  stalled.Send("{\"command\":\"first\",");
  Peer other(path);
  other.Send("{\"command\":\"second\"}\n");
  EXPECT_EQ(other.Answer()["echo"]["command"], "second");
  // The half line was kept: finished, it is answered.
  stalled.Send("\"id\":1}\n");
  EXPECT_EQ(stalled.Answer()["echo"]["command"], "first");
}

TEST_F(ControlSocketTest, AClientThatNeverReadsIsDroppedAndOthersAreAnsweredMeanwhile) {
  const auto server = Start(path, {.clients = 16, .unreadAnswers = 1s});
  ASSERT_TRUE(server);
  Peer deaf(path);
  const std::string request =
      "{\"command\":\"fill\",\"pad\":\"" + std::string(30000, 'x') + "\"}\n";
  // Requests until every buffer between it and the server is full of them and their answers, as
  // far as a wait shows: another client is answered meanwhile.
  deaf.SendWhileTaken(request, 300ms);
  Peer other(path);
  other.Send("{\"command\":\"meanwhile\"}\n");
  EXPECT_EQ(other.Answer()["echo"]["command"], "meanwhile");
  // More requests whenever the server reads on, until it drops the client; a server that kept
  // it would leave it waiting, quiet, for the whole patience.
  EXPECT_TRUE(deaf.SendWhileTaken(request, 10s));
  EXPECT_TRUE(deaf.Dropped());
  other.Send("{\"command\":\"after\"}\n");
  EXPECT_EQ(other.Answer()["echo"]["command"], "after");
}

TEST_F(ControlSocketTest, ClientsPastTheBoundAreToldSoAndClosedWhileTheOthersGoOn) {
  const auto server = Start(path, {.clients = 2});
  ASSERT_TRUE(server);
  Peer first(path);
  Peer second(path);
  first.Send("{\"command\":\"one\"}\n");
  EXPECT_EQ(first.Answer()["ok"], true);  // both are taken before the third comes
  second.Send("{\"command\":\"two\"}\n");
  EXPECT_EQ(second.Answer()["ok"], true);
  Peer third(path);
  const Json refused = third.Answer();
  EXPECT_EQ(refused["kind"], "refused") << refused;
  EXPECT_TRUE(third.EndedByServer());
  first.Send("{\"command\":\"again\"}\n");
  EXPECT_EQ(first.Answer()["echo"]["command"], "again");
}

TEST_F(ControlSocketTest, AClientThatClosesItsSideGetsItsAnswersEvenToAnUnendedLine) {
  const auto server = Start(path);
  ASSERT_TRUE(server);
  Peer peer(path);
  // As `printf '...' | socat - UNIX-CONNECT:PATH` does: no newline, then the end of its input.
  peer.Send("{\"command\":\"a\"}\n{\"command\":\"b\"}");
  peer.EndSending();
  EXPECT_EQ(peer.Answer()["echo"]["command"], "a");
  EXPECT_EQ(peer.Answer()["echo"]["command"], "b");
  EXPECT_TRUE(peer.EndedByServer());
}

TEST_F(ControlSocketTest, TheNodeIsOwnerOnlyAndRemovedAtStopWithItsClientsClosed) {
  const mode_t umask = ::umask(0);  // so that the mode seen is the server's own doing
  auto server = Start(path);
  ::umask(umask);
  ASSERT_TRUE(server);
  struct stat node {};
  ASSERT_EQ(::lstat(path.c_str(), &node), 0);
  EXPECT_TRUE(S_ISSOCK(node.st_mode));
  EXPECT_EQ(node.st_mode & 07777, 0600u);
  EXPECT_EQ(server->Path(), path);

  Peer halfway(path);
  halfway.Send("{\"command\":");
  server.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(halfway.EndedByServer());
}

TEST_F(ControlSocketTest, AtStopANodeAnotherRunPutAtThePathIsLeftAlone) {
  auto server = Start(path);
  ASSERT_TRUE(server);
  // Removed from under it and made again by someone else, as after a takeover.
  fs::remove(path);
  const int other = BoundSocket(path, true);
  server.reset();
  EXPECT_TRUE(fs::is_socket(path));
  ::close(other);
}

TEST_F(ControlSocketTest, APathIsTakenOnlyWhenFreeOrALeftoverOfAKilledRun) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;  // what is at the path before the start
    std::optional<ControlRefusal> refusal;         // nullopt: started
    const char* words;                             // in the refusal's words
  };
  int live = -1;
  const Case cases[] = {
      {"nothing", [](const std::string&) {}, std::nullopt, ""},
      {"a leftover socket", [](const std::string& at) { ::close(BoundSocket(at, false)); },
       std::nullopt, ""},
      {"a socket another run listens on",
       [&live](const std::string& at) { live = BoundSocket(at, true); }, ControlRefusal::InUse,
       "another run answers on it"},
      {"a file", [](const std::string& at) { std::ofstream(at) << "keep me"; },
       ControlRefusal::NotASocket, "left alone"},
      {"a folder", [](const std::string& at) { fs::create_directory(at); },
       ControlRefusal::NotASocket, "not a socket"},
      {"a link to nowhere", [](const std::string& at) { fs::create_symlink("/nonexistent", at); },
       ControlRefusal::NotASocket, "not a socket"},
  };
  for (const Case& c : cases) {
    const std::string at = (dir / c.name).string();
    c.make(at);
    const auto before = fs::symlink_status(at).type();
    auto started = StartControlServer(at, Echo);
    if (!c.refusal) {
      ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ControlServer>>(started)) << c.name;
      Peer peer(at);
      peer.Send("{\"command\":\"here\"}\n");
      EXPECT_EQ(peer.Answer()["ok"], true) << c.name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ControlFailure>(started)) << c.name;
    const ControlFailure& failure = std::get<ControlFailure>(started);
    EXPECT_EQ(failure.refusal, *c.refusal) << c.name;
    const std::string words = DescribeControlFailure(failure);
    EXPECT_NE(words.find(at), std::string::npos) << words;
    EXPECT_NE(words.find(c.words), std::string::npos) << words;
    EXPECT_EQ(fs::symlink_status(at).type(), before) << c.name << ": it was touched";
  }
  EXPECT_EQ(std::ifstream(dir / "a file").rdbuf()->sgetc(), 'k');
  ::close(live);
}

TEST_F(ControlSocketTest, APathASocketCannotHoldOrAFolderThatIsNotThereIsRefusedInWords) {
  const std::string tooLong = (dir / std::string(120, 'p')).string();
  auto started = StartControlServer(tooLong, Echo);
  ASSERT_TRUE(std::holds_alternative<ControlFailure>(started));
  EXPECT_EQ(std::get<ControlFailure>(started).refusal, ControlRefusal::PathTooLong);
  EXPECT_NE(DescribeControlFailure(std::get<ControlFailure>(started)).find("at most 107"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(tooLong.substr(0, 107)));

  started = StartControlServer((dir / "missing" / "control").string(), Echo);
  ASSERT_TRUE(std::holds_alternative<ControlFailure>(started));
  EXPECT_EQ(DescribeControlFailure(std::get<ControlFailure>(started)),
            "cannot make the control socket " + (dir / "missing" / "control").string() +
                ": bind: No such file or directory");
}

TEST_F(ControlSocketTest, AskingGivesTheAnswerOrWhatFailedWithinItsTime) {
  const auto server = Start(path);
  ASSERT_TRUE(server);
  const auto answered = AskControl(path, {{"command", "lines"}, {"id", 1}}, 5s);
  ASSERT_TRUE(std::holds_alternative<nlohmann::ordered_json>(answered));
  EXPECT_EQ(std::get<nlohmann::ordered_json>(answered).dump(),
            R"({"ok":true,"echo":{"command":"lines","id":1},"id":1})");

  const std::string leftover = (dir / "leftover").string();
  ::close(BoundSocket(leftover, false));
  const std::string silent = (dir / "silent").string();
  const int neverAnswers = BoundSocket(silent, true);
  struct Case {
    std::string at;
    AskStep step;
    const char* words;
  };
  const Case cases[] = {
      {(dir / "none").string(), AskStep::Connect, "No such file or directory; is the run going"},
      {leftover, AskStep::Connect, "Connection refused"},
      {silent, AskStep::TimedOut, "did not answer within 300 ms"},
      {(dir / std::string(120, 'p')).string(), AskStep::Connect, "name too long"},
  };
  for (const Case& c : cases) {
    const Clock::time_point start = Clock::now();
    const auto failed = AskControl(c.at, {{"command", "lines"}}, 300ms);
    EXPECT_LT(Clock::now() - start, 5s) << c.at;
    ASSERT_TRUE(std::holds_alternative<AskFailure>(failed)) << c.at;
    EXPECT_EQ(std::get<AskFailure>(failed).step, c.step) << c.at;
    const std::string words = DescribeAskFailure(std::get<AskFailure>(failed));
    EXPECT_NE(words.find(c.words), std::string::npos) << words;
  }
  ::close(neverAnswers);
}

TEST(ControlAnswerTest, AnAnswerLineIsAnObjectWithOkOrNoAnswer) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"ok":true})", true},    {R"({"ok":false,"kind":"refused","error":"x"})", true},
      {R"({"ok":1})", false},      {R"({"value":3})", false},
      {R"([{"ok":true}])", false}, {"ok", false},
  };
  for (const auto& [line, taken] : cases)
    EXPECT_EQ(std::holds_alternative<nlohmann::ordered_json>(ReadAnswer("/run/c", line)), taken)
        << line;
}

}  // namespace
}  // namespace brannoc::cli
