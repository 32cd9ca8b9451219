// Reading a template or rig file whole: what is refused, with which words, and that nothing named
// by mistake (a folder, a FIFO, an endless device, a huge file) blocks or fills memory.
#include "platform/file_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "platform/file_head.h"
#include "tests/support/pty_pair.h"

namespace brannoc {
namespace {

struct TextFileCase {
  const char* name;
  std::function<std::string(const test::TempDir& dir)> make;  // gives the path to read
  std::optional<std::string> bytes;                           // nullopt: refused
  std::string error;
};

std::string Written(const test::TempDir& dir, const std::string& bytes) {
  const std::string path = dir.File("file");
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

const TextFileCase kTextFileCases[] = {
    {"a file", [](const auto& dir) { return Written(dir, std::string("a\0b\r\n", 5)); },
     std::string("a\0b\r\n", 5), ""},
    {"at the limit",
     [](const auto& dir) { return Written(dir, std::string(kLargestTextFile, 'x')); },
     std::string(kLargestTextFile, 'x'), ""},
    {"a byte over the limit",
     [](const auto& dir) { return Written(dir, std::string(kLargestTextFile + 1, 'x')); },
     std::nullopt, "larger than 1 MiB (1048576 bytes), the most read from one file"},
    {"sparse, far over the limit",
     [](const auto& dir) {
       const std::string path = dir.File("sparse");
       const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
       EXPECT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
       ::close(fd);
       return path;
     },
     std::nullopt, "larger than 1 MiB (1048576 bytes), the most read from one file"},
    {"a folder", [](const auto& dir) { return dir.Path(); }, std::nullopt, "Is a directory"},
    {"a FIFO without a writer",
     [](const auto& dir) {
       const std::string path = dir.File("fifo");
       EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
       return path;
     },
     std::nullopt, "not a regular file"},
    {"an endless device", [](const auto&) { return std::string("/dev/zero"); }, std::nullopt,
     "not a regular file"},
    {"a file whose read fails", [](const auto&) { return std::string("/proc/self/mem"); },
     std::nullopt, "Input/output error"},
    {"missing", [](const auto& dir) { return dir.File("none"); }, std::nullopt,
     "No such file or directory"},
    {"no name", [](const auto&) { return std::string(); }, std::nullopt, "no file chosen"},
};

TEST(ReadTextFile, ReadsRegularFilesWholeAndRefusesTheRestWithTheReason) {
  for (const TextFileCase& c : kTextFileCases) {
    SCOPED_TRACE(c.name);
    const test::TempDir dir;
    const FileText read = ReadTextFile(c.make(dir));
    EXPECT_EQ(read.bytes, c.bytes);
    EXPECT_EQ(read.error, c.error);
  }
}

// A file whose size the system does not tell (fstat says 0, as for everything in /proc) is read
// whole all the same, past the first buffer, and refused once it gives more than the limit.
TEST(ReadTextFile, AFileLargerThanItsStatedSizeIsReadWholeWithinTheLimit) {
  const FileText maps = ReadTextFile("/proc/self/smaps");
  ASSERT_TRUE(maps.bytes) << maps.error;
  EXPECT_GT(maps.bytes->size(), 16u * 1024u);
  EXPECT_EQ(maps.bytes->back(), '\n');
  EXPECT_NE(maps.bytes->find("VmFlags:"), std::string::npos);

  const FileText limited = ReadTextFile("/proc/self/smaps", 5000);
  EXPECT_FALSE(limited.bytes);
  EXPECT_EQ(limited.error, LargerThanMessage(5000));
}

// A read error is no short file: the file source refuses it too, with the system's words.
TEST(ReadFileHead, AReadErrorIsNoMessage) {
  const FileHead head = ReadFileHead("/proc/self/mem", 1023);
  EXPECT_FALSE(head.bytes);
  EXPECT_EQ(head.error, "Input/output error");
}

}  // namespace
}  // namespace brannoc
