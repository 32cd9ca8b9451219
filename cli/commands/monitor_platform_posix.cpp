/*
 * Makes a virtual line and hands it out as a plain LineReader that owns it, so the line lasts as
 * long as the reader does; a std::system_error on the way becomes the error text instead.
 */
#include <unistd.h>

#include <system_error>

#include "cli/commands/monitor_platform.h"
#include "platform/serial/virtual_line.h"

namespace brannoc::cli {
namespace {

// Reads the master end of the virtual line it holds.
class VirtualLineReader : public monitor::LineReader {
 public:
  VirtualLineReader() : reader_(monitor::ReadDescriptor(line_.MasterFd())) {}
  const std::filesystem::path& Name() const { return line_.LinkPath(); }

  monitor::LineRead Read(std::span<char> buffer, std::chrono::milliseconds wait) override {
    return reader_->Read(buffer, wait);
  }

 private:
  // Must stay declared before reader_: members are built in this order, and reader_ is made from
  // this line's master descriptor.
  serial::VirtualLine line_;
  std::unique_ptr<monitor::LineReader> reader_;
};

}  // namespace

VirtualLineOpen OpenVirtualLine() {
  VirtualLineOpen open;
  try {
    auto reader = std::make_unique<VirtualLineReader>();
    // Taken before the move, which leaves `reader` null.
    open.name = reader->Name().string();
    open.reader = std::move(reader);
  } catch (const std::system_error& error) {
    open.error = std::string("cannot make a virtual line: ") + error.what();
  }
  return open;
}

bool OutputRewritesInPlace() {
  return ::isatty(STDOUT_FILENO) != 0;
}

}  // namespace brannoc::cli
