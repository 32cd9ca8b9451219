// ReadFileHead on a file holding the input: it gives exactly the leading min(size, limit) bytes,
// every byte value kept; and a name holding a NUL byte is refused without opening anything.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/file_head.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using brannoc::fuzz::Require;

// One file for the whole run, in a folder of this process's own, removed at exit. In memory when
// the system has /dev/shm: on ext4 rewriting a truncated file flushes it to the disk at each close,
// which made a run wait on the disk a few milliseconds for every input.
struct Scratch {
  std::string dir =
      access("/dev/shm", W_OK) == 0 ? "/dev/shm/brannoc-fuzz-XXXXXX" : "/tmp/brannoc-fuzz-XXXXXX";
  std::string file;
  Scratch() {
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    file = dir + "/head.bin";
  }
  ~Scratch() {
    unlink(file.c_str());
    rmdir(dir.c_str());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  static const Scratch scratch;
  const std::string& path = scratch.file;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    Require(out.good(), "the scratch file is written");
  }
  // The sender's limit, and one the input chooses so that short limits are met as well.
  const std::size_t chosen = size == 0 ? 0 : data[0] * 8u;
  for (std::size_t limit : {std::size_t{1023}, chosen}) {
    const brannoc::FileHead head = brannoc::ReadFileHead(path, limit);
    Require(head.bytes.has_value(), "a readable file gives bytes");
    Require(*head.bytes == bytes.substr(0, limit), "the bytes are the file's leading bytes");
  }

  const std::string withNul = path + std::string(1, '\0') + bytes.substr(0, 16);
  const brannoc::FileHead refused = brannoc::ReadFileHead(withNul, 1023);
  Require(!refused.bytes.has_value(), "a name holding a NUL byte is refused");
  Require(refused.error == "the file name holds a NUL byte", "the refusal names the NUL byte");
  return 0;
}
