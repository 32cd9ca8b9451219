// Pseudo-terminal fixtures for the serial backend tests. Free of <termios.h>, so that tests using
// the kernel's termios2 can include it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "transmit/send_cycle.h"

namespace brannoc::test {

inline constexpr const char* kUnmappedDevice = "/nonexistent/brannoc-unmapped";

// Sets BRANNOC_COM1 to BRANNOC_COM9 to kUnmappedDevice.
void UnmapAllPorts();
// Points COM1 at `device` (BRANNOC_COM1).
void MapCom1(const std::string& device);

// A pseudo-terminal pair standing in for a serial port and the far end of its line. The test keeps
// the slave open for the pair's whole life, so the master never sees the line hang up between
// ticks, and it writes a marker through it to find where a tick's output ends.
class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& SlavePath() const { return slavePath_; }
  int Master() const { return master_; }
  int Slave() const { return slave_; }

  // Everything the master received since the last call: writes a marker through the slave and
  // reads up to it, so the answer is exact without waiting for silence. Fails the test when the
  // marker does not arrive within `patience`.
  std::string TakeReceived(std::chrono::milliseconds patience = std::chrono::seconds(10));

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
};

// COM1 on a fresh pseudo-terminal with sending switched on; every port unmapped again afterwards.
class PtyLineTest : public testing::Test {
 protected:
  void SetUp() override {
    MapCom1(pty.SlavePath());
    SendEnabled = true;
  }
  void TearDown() override {
    SendEnabled = false;
    UnmapAllPorts();
  }
  PtyPair pty;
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
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace brannoc::test
