#include "tests/support/pty_pair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "tests/support/unique_dir.h"

namespace brannoc::test {
namespace {

constexpr std::string_view kMarker = "\x02<brannoc test: end of tick>\x03";

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << "write to the pty slave failed, errno " << errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

PtyPair::PtyPair() {
  char name[256] = {};
  termios raw{};
  ::cfmakeraw(&raw);
  if (::openpty(&master_, &slave_, name, &raw, nullptr) != 0) {
    ADD_FAILURE() << "openpty failed, errno " << errno;
    return;
  }
  slavePath_ = name;
  // Programs the tests start must not inherit the pair: a far end closed here would stay open in
  // them.
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
}

PtyPair::~PtyPair() {
  if (!mappedVariable_.empty()) ::setenv(mappedVariable_.c_str(), kUnmappedDevice, 1);
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

void PtyPair::MapAs(char c) {
  mappedVariable_ = std::string("BRANNOC_COM") + c;
  ::setenv(mappedVariable_.c_str(), slavePath_.c_str(), 1);
}

std::string PtyPair::TakeAvailable() {
  std::string received;
  char chunk[4096];
  for (;;) {
    pollfd ready{master_, POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) break;
    const ssize_t n = ::read(master_, chunk, sizeof chunk);
    if (n <= 0) break;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  return received;
}

std::size_t PtyPair::FillLine() {
  const int flags = ::fcntl(slave_, F_GETFL);
  ::fcntl(slave_, F_SETFL, flags | O_NONBLOCK);
  const std::string filler(4096, 'f');
  std::size_t chunk = filler.size();
  std::size_t total = 0;
  // The kernel keeps the line's buffer in pieces, so a large write can find no room where a small
  // one still fits: halve the chunk down to a byte. And it moves what was written on to the
  // master's side in the background, which makes room again: the line is full only once no room
  // has come back for a while.
  for (;;) {
    const ssize_t n = ::write(slave_, filler.data(), chunk);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (chunk > 1) {
      chunk /= 2;
      continue;
    }
    pollfd room{slave_, POLLOUT, 0};
    if (::poll(&room, 1, 200) <= 0) break;
    chunk = filler.size();
  }
  ::fcntl(slave_, F_SETFL, flags);
  return total;
}

void PtyPair::CloseMaster() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

std::string PtyPair::TakeReceived(std::chrono::milliseconds patience) {
  WriteAll(slave_, kMarker);
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // A line still sending may write after the marker, into the same read: what came after it was
  // received too.
  std::size_t marker;
  while ((marker = received.find(kMarker)) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{master_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
      ADD_FAILURE() << "the end-of-tick marker did not arrive; got " << received.size() << " bytes";
      return received;
    }
    char chunk[4096];
    const ssize_t n = ::read(master_, chunk, sizeof chunk);
    if (n > 0) received.append(chunk, static_cast<std::size_t>(n));
  }
  received.erase(marker, kMarker.size());
  return received;
}

int OpenDescriptorCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

TempDir::TempDir() : path_(MakeUniqueDir("brannoc").string()) {}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace brannoc::test
