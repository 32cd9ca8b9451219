/*
 * Checks the bytes that FillMessage puts into a sender's buffer, for the fixed sample messages and
 * for the contents of a file. The tests share one buffer through Buffer(), fill it through Fill()
 * and read it back as a copy through Message(). Because older contents stay in that buffer, a test
 * that expects no change first makes a fill of its own and compares with that. The file tests
 * write their input into a directory made for each test and removed after it.
 */
#include "transmit/messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "tests/support/unique_dir.h"

namespace brannoc {
namespace {

// One sender's buffer, kept across the fills of a test as it is across ticks.
MessageBuffer& Buffer() {
  // Built at the first call and kept until the process ends, so it carries bytes from one test
  // into the next.
  static MessageBuffer buffer;
  return buffer;
}

// Returns a copy, so that a message kept as "before" survives the next fill of the same storage.
std::string Message() {
  return std::string(Buffer().Message());
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Works out the CRC bit by bit, lowest bit first, from a start value of 0, as a check independent
// of the code under test. The single byte 0x01 goes through 0xA001, 0xF001 and five more steps to
// 0xC0C1.
std::uint16_t Crc16Arc(const std::string& bytes) {
  std::uint16_t crc = 0;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

// The file name is handed over as a callable, which FillMessage calls only when it needs the name;
// the reason for a failure is dropped here.
bool Fill(int index, const std::string& file = {}) {
  return FillMessage(Buffer(), index, [&] { return file; }).filled;
}

// 2 + 3 + 3 + 11 groups of six characters make 114 bytes, and the two end bytes bring the message
// to 116.
TEST(FixedMessages, DravelIsNineteenGroupsBetweenLineFeedAndCarriageReturn) {
  ASSERT_TRUE(Fill(Dravel));
  const std::string body =
      Repeat(" +0621", 2) + Repeat("**0000", 3) + " +0000 +0125 +0086" + Repeat("**0000", 11);
  ASSERT_EQ(body.size(), 114u);
  EXPECT_EQ(Message(), "\n" + body + "\r");
  EXPECT_EQ(Buffer().Message().size(), 116u);
}

// The CRC covers the 121 bytes from the 0x01 up to and including the 0x03. Its four hex digits
// stand at 121 to 124 and CR LF at 125 and 126, which makes 127 bytes.
TEST(FixedMessages, VeskCarriesTheCrcOfItsFrame) {
  ASSERT_TRUE(Fill(Vesk));
  const std::string m = Message();
  ASSERT_EQ(m.size(), 127u);
  EXPECT_EQ(m[0], '\x01');
  EXPECT_EQ(m[120], '\x03');
  EXPECT_EQ(m.substr(125), "\r\n");
  EXPECT_EQ(m.substr(1, 28), "00 0090 13/04/01 12:28:30 #0");
  EXPECT_EQ(m.substr(110, 10), "574 #11:X0");
  char crc[5];
  std::snprintf(crc, sizeof crc, "%04X", Crc16Arc(m.substr(0, 121)));
  EXPECT_EQ(m.substr(121, 4), crc);
  // The literal pins the sample itself: a changed text with a matching new CRC would pass the
  // check above but not this one.
  EXPECT_EQ(m.substr(121, 4), "6F7C");
}

TEST(FixedMessages, ZobrinIsThirtyOneCommaTerminatedFieldsAfterTheLineEnd) {
  ASSERT_TRUE(Fill(Zobrin));
  const std::string m = Message();
  ASSERT_EQ(m.size(), 91u);
  EXPECT_EQ(m.substr(0, 2), "\r\n");
  // The loop below stores a field only when it meets a comma, so text after the last comma would
  // go uncounted without this check.
  EXPECT_EQ(m.back(), ',');
  std::vector<std::string> fields;
  std::string field;
  for (char c : m.substr(2)) {
    if (c == ',') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  ASSERT_EQ(fields.size(), 31u);
  // These numbers count fields from 1, the vector from 0.
  for (int empty : {2, 3, 5, 15, 17, 18, 26, 27, 28, 29})
    EXPECT_EQ(fields[empty - 1], "") << "field " << empty;
  EXPECT_EQ(fields[3], "-1.0");
  EXPECT_EQ(fields[30], "4045");
}

// Dravel has 116 bytes and Zobrin 91. The NUL goes to index 91, and the 24 bytes from 92 to 115
// are still those of Dravel.
TEST(FixedMessages, EachFillEndsWithNulAndLeavesOlderBytesBehindIt) {
  ASSERT_TRUE(Fill(Dravel));
  const std::string dravel = Message();
  ASSERT_TRUE(Fill(Zobrin));
  EXPECT_EQ(Buffer().Storage()[91], '\0');
  // the rest of the longer Dravel message stays behind the NUL, unread
  EXPECT_EQ(std::string(Buffer().Storage().data() + 92, 24), dravel.substr(92));
}

// Such an index is reported as filled although nothing is written, so a true result does not prove
// that the message is new.
TEST(FixedMessages, IndexOutsideTheFourFormatsChangesNothing) {
  ASSERT_TRUE(Fill(Vesk));
  const std::string before = Message();
  for (int index : {-1, 4, 1000}) {
    EXPECT_TRUE(Fill(index));
    EXPECT_EQ(Message(), before);
  }
}

// GoogleTest builds a new fixture for each test, so each one gets its own directory and cannot see
// the files of another.
class FileSource : public ::testing::Test {
 protected:
  std::filesystem::path dir_ = test::MakeUniqueDir("brannoc-messages");
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Binary mode keeps LF from becoming CR LF on Windows. The temporary stream closes at the end of
  // its statement, so the file is complete when its path is returned.
  std::string Write(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
};

// The step of 7 is odd, so the values repeat only after 256 bytes and a shifted or doubled part
// would show. NULs are among them: byte 219 is 219 * 7 + 3 = 1536, which is 0 in eight bits.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

// At most 1023 bytes are taken, which leaves index 1023 for the NUL; longer files are cut without
// an error, and an empty file is a valid message of no bytes.
TEST_F(FileSource, SendsTheFirstBytesUpToCapacity) {
  for (std::size_t size : {0u, 1u, 1022u, 1023u, 1024u, 5000u}) {
    const std::string bytes = Pattern(size);
    ASSERT_TRUE(Fill(Special, Write("f" + std::to_string(size), bytes))) << size;
    EXPECT_EQ(Message(), bytes.substr(0, 1023)) << size;
    EXPECT_EQ(Buffer().Storage()[Buffer().Message().size()], '\0') << size;
  }
}

TEST_F(FileSource, EveryByteValueIsData) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The literal is split after \x1A because the c would otherwise be read as another hex digit.
  const std::string bytes =
      "a\r\nb\x1A"
      "c" +
      std::string(1, '\0') + "d" + all + "\xFF";
  ASSERT_TRUE(Fill(Special, Write("binary", bytes)));
  EXPECT_EQ(Message(), bytes);  // CR LF kept, 0x1A and NULs are no end
}

TEST_F(FileSource, ShorterMessageAfterAFullFileIsNotPaddedWithItsTail) {
  ASSERT_TRUE(Fill(Special, Write("full", Pattern(1023))));
  ASSERT_TRUE(Fill(Vesk));
  EXPECT_EQ(Buffer().Message().size(), 127u);
}

TEST_F(FileSource, UnopenableFileGivesItsReasonAndKeepsTheBuffer) {
  ASSERT_TRUE(Fill(Zobrin));
  const std::string before = Message();
  const std::string missing = (dir_ / "missing").string();
  // A name cut at its NUL byte would open this file: the whole name must be refused instead.
  const std::string cut = Write("cut", "must not be sent");
  // The length 5 keeps the leading NUL; without it the appended part would be empty and the name
  // would be that of the existing file.
  const std::string withNul = cut + std::string("\0.bin", 5);
  const struct {
    std::string name;
    const char* reason;
  } cases[] = {{"", "no file chosen"},
               {missing, "No such file or directory"},
               {withNul, "the file name holds a NUL byte"}};
  // A failed fill gives back the name as it was asked for, next to the reason, and leaves the
  // earlier message in place.
  for (const auto& c : cases) {
    const FillResult result = FillMessage(Buffer(), Special, [&] { return c.name; });
    EXPECT_FALSE(result.filled) << "'" << c.name << "'";
    EXPECT_EQ(result.file, c.name);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(Message(), before);
  }
  EXPECT_FALSE(Fill(Special, dir_.string()));  // a directory is no file to send
  EXPECT_EQ(Message(), before);
}

// The format constants serve as indices into the names, so their values and the order of the table
// have to change together. The sample messages come first and one more name follows them.
TEST(FixedMessages, TableNamesTheFormatItemsInOrder) {
  const auto names = OutputFormatNames();
  ASSERT_EQ(names.size(), SampleMessages().size() + 1);
  for (std::size_t i = 0; i < SampleMessages().size(); ++i)
    EXPECT_EQ(names[i], SampleMessages()[i].name);
  EXPECT_EQ(names[Special], "Special");
  EXPECT_EQ(names[Dravel], "Dravel");
  EXPECT_EQ(names[Vesk], "Vesk");
  EXPECT_EQ(names[Zobrin], "Zobrin");
  ASSERT_TRUE(Fill(Vesk));
  EXPECT_EQ(SampleMessageBytes(SampleMessages()[Vesk]), Message());
}

// Neither the contents nor an open file may be kept between fills: the second fill fails once the
// file is gone, and the third sees the new bytes.
TEST_F(FileSource, FileIsReadAfreshAtEveryFill) {
  const std::string path = Write("changing", "first");
  ASSERT_TRUE(Fill(Special, path));
  std::filesystem::remove(path);
  EXPECT_FALSE(Fill(Special, path));
  Write("changing", "second");
  ASSERT_TRUE(Fill(Special, path));
  EXPECT_EQ(Message(), "second");
}

// Counts the calls of the name callback, which a fixed message must not make.
TEST_F(FileSource, FileNameIsAskedOnlyForSpecial) {
  int asked = 0;
  auto name = [&] {
    ++asked;
    return Write("asked", "x");
  };
  FillMessage(Buffer(), Dravel, name);
  EXPECT_EQ(asked, 0);
  FillMessage(Buffer(), Special, name);
  EXPECT_EQ(asked, 1);
}

#ifndef _WIN32
// The device has no end, so a read that looked for the end of the file before cutting would not
// return.
TEST_F(FileSource, EndlessDeviceIsCutAtCapacity) {
  ASSERT_TRUE(Fill(Special, "/dev/zero"));
  EXPECT_EQ(Buffer().Message().size(), 1023u);
}

// Opening a FIFO for reading normally waits for a writer. Here the fill has to return at once,
// with an empty message that counts as filled.
TEST_F(FileSource, FifoWithoutWriterDoesNotBlock) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(Fill(Special, fifo));
  EXPECT_EQ(Buffer().Message().size(), 0u);
}
#endif

}  // namespace
}  // namespace brannoc
