// One send tick through the Windows serial backend, for the serial test that runs under Wine
// (serial_under_wine.py holds the other end of the line). Prints the bytes the tick meant to send
// as "BUFFER <hex>" so that the Linux side can compare them with what reached the line.
//
// Usage: brannoc_wine_serial_tick.exe PORT BAUD FRAME FORMAT
//   PORT, BAUD and FRAME are the texts of the port, baud-rate and frame-code boxes; FORMAT is the
//   output format index 0 to 2.
#include <cstdio>
#include <exception>
#include <string>

#include "transmit/messages.h"
#include "transmit/send_cycle.h"

namespace {

class ArgumentSettings : public brannoc::SendSettings {
 public:
  explicit ArgumentSettings(char** argv) : port_(argv[1]), baud_(argv[2]), frame_(argv[3]) {
    format_ = std::stoi(argv[4]);
  }
  std::string PortText() const override { return port_; }
  std::string BaudText() const override { return baud_; }
  std::string FrameText() const override { return frame_; }
  int FormatIndex() const override { return format_; }
  std::string FileName() const override { return {}; }

 private:
  std::string port_, baud_, frame_;
  int format_ = 0;
};

void PrintBuffer() {
  std::printf("BUFFER ");
  for (std::size_t i = 0; i < brannoc::OutputLength; ++i) {
    std::printf("%02x", static_cast<unsigned char>(brannoc::OutputBuffer[i]));
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PORT BAUD FRAME FORMAT\n", argv[0]);
    return 2;
  }
  try {
    const ArgumentSettings settings(argv);
    brannoc::SendEnabled = true;
    brannoc::SendCycle(settings);
    PrintBuffer();
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tick raised: %s\n", error.what());
    return 3;
  }
}
