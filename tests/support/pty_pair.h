// Pseudo-terminal fixtures: a pty pair stands in for a serial port and the far end of its line.
// Free of <termios.h>, so that tests using the kernel's termios2 can include it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/port_mapping.h"
#include "transmit/tick.h"

namespace brannoc::test {

// A pseudo-terminal pair in raw mode. The test keeps the slave open for the pair's whole life, so
// the master never sees the line hang up between ticks.
class PtyPair {
 public:
  PtyPair();
  // Unmaps the port it was mapped as first: pty numbers are reused system-wide, and a tick after
  // this pty is gone must not open whatever pty another test process has under the same name.
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& SlavePath() const { return slavePath_; }
  int Master() const { return master_; }
  int Slave() const { return slave_; }

  // Points BRANNOC_COM<c> at the slave until the pair is gone.
  void MapAs(char c);

  // Everything the master received since the last call: writes a marker through the slave and
  // reads until it has come (with whatever a line still sending wrote after it), so the answer is
  // exact without waiting for silence. Fails the test when the
  // marker does not arrive within `patience`.
  std::string TakeReceived(std::chrono::milliseconds patience = std::chrono::seconds(10));
  // What the master has received so far, without waiting.
  std::string TakeAvailable();
  // Fills the line's buffers through the slave until the kernel takes no more, as a far end that
  // stopped reading leaves them; gives the count written.
  std::size_t FillLine();
  // Closes the master: the far end of the line goes away.
  void CloseMaster();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
  std::string mappedVariable_;
};

// COM1 on a fresh pseudo-terminal and a sender with sending switched on.
class PtyLineTest : public testing::Test {
 protected:
  void SetUp() override { pty.MapAs('1'); }
  PtyPair pty;
  SenderState sender{.sending = true, .buffer = {}};
};

// Number of open file descriptors of this process.
int OpenDescriptorCount();

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace brannoc::test
