// One send tick through the Windows serial backend, for the serial test that runs under Wine
// (serial_under_wine.py holds the other end of the line). Prints the bytes the tick meant to send
// as "BUFFER <hex>" so that the Linux side can compare them with what reached the line, and the
// tick's outcome as "OUTCOME <name> <bytes written> <milliseconds from open to close> <error code>
// <error text>".
//
// Usage: brannoc_wine_serial_tick.exe PORT BAUD FRAME FORMAT
//   PORT, BAUD and FRAME are the texts of the port, baud-rate and frame-code boxes; FORMAT is the
//   output format index 0 to 2.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "tests/support/system_serial.h"
#include "transmit/messages.h"
#include "transmit/tick.h"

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

void PrintBuffer(std::string_view message) {
  std::printf("BUFFER ");
  for (const char byte : message) std::printf("%02x", static_cast<unsigned char>(byte));
  std::printf("\n");
}

void PrintOutcome(const brannoc::TickOutcome& outcome) {
  const std::string name(brannoc::ResultName(outcome.result));
  std::printf("OUTCOME %s %zu %lld %lu %s\n", name.c_str(), outcome.bytesWritten,
              static_cast<long long>(outcome.elapsed.count() / 1000),
              static_cast<unsigned long>(outcome.error.code), outcome.error.text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PORT BAUD FRAME FORMAT\n", argv[0]);
    return 2;
  }
  try {
    const ArgumentSettings settings(argv);
    brannoc::SenderState sender{.sending = true, .buffer = {}};
    const brannoc::TickOutcome outcome =
        brannoc::RunTick(settings, sender, brannoc::test::SystemSerial());
    PrintBuffer(sender.buffer.Message());
    PrintOutcome(outcome);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tick raised: %s\n", error.what());
    return 3;
  }
}
