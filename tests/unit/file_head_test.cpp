// The head of a file as a message, on every system: every byte value kept (a text-mode read would
// turn "\r\n" into "\n" and stop at Ctrl-Z on Windows), never more than the limit, and no bytes
// but a reason for a name that opens no file.
#include "platform/file_head.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace brannoc {
namespace {

namespace fs = std::filesystem;

TEST(ReadFileHeadTest, KeepsEveryByteValueUpToTheLimit) {
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  bytes += bytes;  // 512 bytes, "\r\n" and Ctrl-Z among them
  const fs::path path = fs::temp_directory_path() / "brannoc-file-head-test.bin";
  std::ofstream(path, std::ios::binary) << bytes;

  struct Case {
    std::size_t limit;
    std::size_t expected;
  };
  for (const Case c : {Case{1023, 512}, Case{512, 512}, Case{300, 300}, Case{0, 0}}) {
    SCOPED_TRACE(c.limit);
    const FileHead head = ReadFileHead(path.string(), c.limit);
    ASSERT_TRUE(head.bytes.has_value()) << head.error;
    EXPECT_EQ(*head.bytes, bytes.substr(0, c.expected));
  }
  fs::remove(path);
}

TEST(ReadFileHeadTest, ANameThatOpensNoFileGivesNoBytesButTheReason) {
  const fs::path folder = fs::temp_directory_path();
  for (const std::string& name :
       {std::string(), (folder / "brannoc-no-such-file.bin").string(), folder.string()}) {
    SCOPED_TRACE(name);
    const FileHead head = ReadFileHead(name, 1023);
    EXPECT_FALSE(head.bytes.has_value());
    EXPECT_NE(head.error, "");
  }
}

}  // namespace
}  // namespace brannoc
