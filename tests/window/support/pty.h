// A pseudo-terminal that stands in for a serial port: the program writes to the slave side, the
// test reads what arrived on the master side.
#pragma once

#include <string>

namespace brannoc::test {

class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // The device path to map a COM port to.
  const std::string& SlavePath() const { return slavePath_; }

  // Points BRANNOC_COM<c> at this pty until the pty is gone.
  void MapAs(char c);

  // Everything that arrived since the last call, without waiting.
  std::string TakeReceived();

 private:
  int master_ = -1;
  int slave_ = -1;  // held open so the master side keeps working between the program's writes
  std::string slavePath_;
  std::string mappedVariable_;
};

}  // namespace brannoc::test
