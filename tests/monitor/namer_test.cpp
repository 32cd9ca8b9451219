/*
 * Checks how a received message is matched to a list of known ones: exactly, nearly with a list of
 * differences, or not at all. The tests damage a reference message in a known way, pass it to a
 * MessageNamer and compare the kind, name, edit count and differing runs. The later tests use
 * small lists of their own to pin down ties and the limits on edits.
 */
#include "cli/monitor/namer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reference_texts.h"

namespace brannoc::monitor {
namespace {

using test::kDravel;
using test::kZobrin;

TEST(MessageNamer, NamesEachKnownMessageExactly) {
  const MessageNamer namer(test::References());
  for (const NamedMessage& reference : namer.References()) {
    const Naming naming = namer.Name(reference.bytes);
    EXPECT_EQ(naming.kind, MatchKind::Exact) << reference.name;
    EXPECT_EQ(naming.name, reference.name);
    EXPECT_EQ(naming.edits, 0u);
    EXPECT_TRUE(naming.diffs.empty());
    EXPECT_EQ(Describe(naming), reference.name + ", exact");
  }
  // Offsets written out elsewhere rely on these lengths, such as 116 for a byte added after the
  // end of kDravel.
  ASSERT_EQ(kDravel.size(), 116u);
  ASSERT_EQ(kZobrin.size(), 91u);
}

// `text` with the bytes from `offset` on replaced by `bytes`.
std::string Changed(std::string text, std::size_t offset, std::string_view bytes) {
  // Overwrites as many bytes as it is given, so the length stays the same while offset plus that
  // count is within the text.
  return text.replace(offset, bytes.size(), bytes);
}

struct NearCase {
  // Becomes part of the test's name, so it must be unique in the list and hold only letters,
  // digits and underscores.
  const char* name;
  std::string received;
  const char* expectedName;
  std::vector<ByteDiff> diffs;
  // Counts changed bytes, while diffs holds runs: "+0" turned into "-1" is one run but 2 edits.
  std::size_t edits;
};

class NearTest : public testing::TestWithParam<NearCase> {};

TEST_P(NearTest, GivesTheNearestNameAndWhereItDiffers) {
  const Naming naming = MessageNamer(test::References()).Name(GetParam().received);
  EXPECT_EQ(naming.kind, MatchKind::Near);
  EXPECT_EQ(naming.name, GetParam().expectedName);
  EXPECT_EQ(naming.edits, GetParam().edits);
  EXPECT_EQ(naming.diffs, GetParam().diffs);
}

std::string EightChanged() {
  std::string text = kDravel;
  // Offsets 10, 20 and so on to 80 make eight changes, too far apart to join into one run.
  for (std::size_t offset = 10; offset < 90; offset += 10) text[offset] = '#';
  return text;
}

std::vector<ByteDiff> EightDiffs() {
  std::vector<ByteDiff> diffs;
  for (std::size_t offset = 10; offset < 90; offset += 10)
    diffs.push_back({offset, offset, std::string(1, kDravel[offset]), "#"});
  // Nothing is added or lost, so both offsets of a run are equal.
  return diffs;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, NearTest,
    testing::Values(
        NearCase{"OneByteChanged", Changed(kDravel, 16, "1"), "Dravel", {{16, 16, "0", "1"}}, 1},
        // Two neighbouring bytes make one run.
        NearCase{"SignFlipped", Changed(kDravel, 32, "-1"), "Dravel", {{32, 32, "+0", "-1"}}, 2},
        NearCase{"LeadingLineFeedLost", kDravel.substr(1), "Dravel", {{0, 0, "\n", ""}}, 1},
        NearCase{"LineFeedAddedAtTheEnd", kDravel + "\n", "Dravel", {{116, 116, "", "\n"}}, 1},
        // Later offsets of the received message are shifted by the missing byte.
        NearCase{"ByteMissingAndByteChanged",
                 Changed(kZobrin, 60, "9").erase(7, 1),
                 "Zobrin",
                 {{7, 7, "1", ""}, {60, 59, ",", "9"}},
                 2},
        NearCase{"EightBytesChanged", EightChanged(), "Dravel", EightDiffs(), 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MessageNamer, NineChangesOrSomethingElseIsUnknown) {
  const MessageNamer namer(test::References());
  std::string nine = EightChanged();
  // The ninth change passes the default limit of 8 edits. A quarter of the 116 bytes would allow
  // 29, so the fixed limit decides here.
  nine[100] = '#';
  for (const std::string& received :
       {nine, std::string(), std::string("hello\r\n"), std::string(116, 'x'), kDravel + kDravel,
        kDravel.substr(0, 100), std::string(100000, '\0')}) {
    const Naming naming = namer.Name(received);
    EXPECT_EQ(naming.kind, MatchKind::Unknown) << received.size();
    EXPECT_TRUE(naming.name.empty());
    EXPECT_TRUE(naming.diffs.empty());
    EXPECT_EQ(Describe(naming), "unknown");
  }
}

// A copy of one known message that is one byte from another is named after that other one.
TEST(MessageNamer, PicksTheNearestOfSimilarMessages) {
  // The two differ only in their last two bytes, "IJ" and "--", so "-J" is one edit from each.
  const std::string base = "0123456789ABCDEFGHIJ";
  const std::string variant = "0123456789ABCDEFGH--";
  const MessageNamer namer({{"Base", base}, {"Variant", variant}, {"Twin", variant}});
  const Naming naming = namer.Name("0123456789ABCDEFGH-J");
  EXPECT_EQ(naming.kind, MatchKind::Near);
  EXPECT_EQ(naming.edits, 1u);
  EXPECT_EQ(naming.name, "Base");  // one from Base and from Variant: the earlier wins
  // One edit from Variant and two from Base, so the nearer wins although Base comes first. Twin
  // has the same bytes as Variant and loses to it by its place in the list.
  EXPECT_EQ(namer.Name("0123456789ABCDEFGH-_").name, "Variant");
  EXPECT_EQ(namer.Name(variant).name, "Variant");
  EXPECT_EQ(Describe(namer.Name("0123456789ABCDEF__--")), "Variant, differs in 2 bytes");
}

// One edit for every four bytes at most: in a short message a few changes leave little of it.
TEST(MessageNamer, ShortKnownMessagesTakeFewerEdits) {
  using namespace std::string_literals;
  // The s suffix keeps the two NULs; a plain literal would end before them and leave 6 bytes.
  const MessageNamer namer({{"Ping", "PING\r\n\0\0"s}});  // 8 bytes: 2 edits at most
  // PONY changes two letters of PING and is within the limit; POKY changes three and is not.
  EXPECT_EQ(namer.Name("PONY\r\n\0\0"s).kind, MatchKind::Near);
  EXPECT_EQ(namer.Name("POKY\r\n\0\0"s).kind, MatchKind::Unknown);
  // One NUL fewer counts as a single edit.
  EXPECT_EQ(namer.Name("PING\r\n\0"s).kind, MatchKind::Near);
  // The second argument lowers the limit on edits: at 1 the two edits of PONY are too many, and at
  // 0 a single changed byte is already unknown.
  EXPECT_EQ(MessageNamer({{"Ping", "PING\r\n\0\0"s}}, 1).Name("PONY\r\n\0\0"s).kind,
            MatchKind::Unknown);
  EXPECT_EQ(MessageNamer(test::References(), 0).Name(Changed(kDravel, 3, "x")).kind,
            MatchKind::Unknown);
}

}  // namespace
}  // namespace brannoc::monitor
