#include "tests/window/support/pty.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <QByteArray>
#include <climits>
#include <stdexcept>

namespace brannoc::test {

Pty::Pty() {
  char name[PATH_MAX] = {};
  if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
    throw std::runtime_error("openpty failed");
  termios raw{};
  tcgetattr(slave_, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave_, TCSANOW, &raw);
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  slavePath_ = name;
}

Pty::~Pty() {
  // Unmap first: pty numbers are reused system-wide, and a tick after this pty is gone must not
  // open whatever pty another test process has been given under the same name.
  if (!mappedVariable_.empty()) qputenv(mappedVariable_.c_str(), "/nonexistent/brannoc-unmapped");
  close(slave_);
  close(master_);
}

void Pty::MapAs(char c) {
  mappedVariable_ = std::string("BRANNOC_COM") + c;
  qputenv(mappedVariable_.c_str(), QByteArray::fromStdString(slavePath_));
}

std::string Pty::TakeReceived() {
  std::string received;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(master_, chunk, sizeof chunk);
    if (n <= 0) break;
    received.append(chunk, static_cast<size_t>(n));
  }
  return received;
}

}  // namespace brannoc::test
