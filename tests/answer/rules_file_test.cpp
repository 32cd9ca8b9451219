/*
 * Parses rules files and puts the results to work, checking both what is refused and how accepted
 * rules behave. The refusal table feeds broken texts to ParseRules and compares the line and
 * wording of the error, while other tests inspect the parsed framing and initial state. The
 * example tests load installed files through Example and hand requests straight to an Answerer, so
 * no port or framer takes part. An Answerer keeps state between requests, which makes the order of
 * calls part of those tests. The last test fills a message template instead and checks its
 * sentences one by one.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "tests/answer/answer_support.h"
#include "transmit/answer/answerer.h"
#include "transmit/answer/rules.h"
#include "transmit/template/message_template.h"

namespace brannoc::answer {
namespace {

using namespace std::chrono_literals;
using test::MustParseRules;

struct Refusal {
  const char* text;
  std::size_t line;
  const char* reason;  // a part of the message
};

const Refusal kRefusals[] = {
    {"", 1, "has no [[rule]]"},
    {"[[rule]]\nexact = 'A'\n[[rule]]\n", 3, "needs one of exact, regex, scpi and any"},
    {"[[rule]]\nexact = 'A'\nregex = 'A'\n", 3, "takes one of exact, regex, scpi and any"},
    {"[[rule]]\nregex = 'A('\n", 2, "the regular expression"},
    {"[[rule]]\nscpi = 'MEAS:volt?'\n", 2, "has no short form"},
    {"[[rule]]\nscpi = 'MEASure:VOLTage[:DC?'\n", 2, "'[' without its ']'"},
    {"[[rule]]\nscpi = 'VOLT <v:float>'\n", 2, "the kind is number or word"},
    {"[[rule]]\nexact = 'A'\nreply = \"OK\\n\"\n", 3, "holds a line break"},
    {"[[rule]]\nexact = 'A'\nreply = '{count}'\n", 3, "unknown field {count}"},
    {"[[rule]]\nexact = '{counter}'\n", 2, "bytes and escapes only"},
    {"[[rule]]\nexact = 'A'\nreply = '{capture:v}'\n", 3, "does not capture (it captures 0)"},
    {"[[rule]]\nregex = '(?<v>.)'\nreply = '{capture:w}'\n", 3, "captures 0, 1, v"},
    {"[[rule]]\nexact = 'A'\nreply = '{state:volts}'\n", 3, "not declared"},
    {"[[rule]]\nexact = 'A'\nset = { volts = '1' }\n", 3, "set names volts, which is not declared"},
    {"[[rule]]\nexact = 'A'\non_bad_checksum = 'x'\n", 3, "needs a checksum"},
    {"[[rule]]\nexact = 'A'\nchecksum = 'crc17'\n", 3, "unknown checksum \"crc17\""},
    {"[[rule]]\nexact = 'A'\nerror = '-1,\"x\"'\n", 3, "add an [errors] table"},
    {"[[rule]]\nexact = 'A'\ndelay = '5 minutes'\n", 3, "not a duration"},
    {"[[rule]]\nexact = 'A'\ndelay = '5ms..2ms'\n", 3, "A not above B"},
    {"[[rule]]\nexact = 'A'\nfault = 'no-reply/every=0'\n", 3, "every=N with N at least 1"},
    {"[[rule]]\nexact = 'A'\nfault = 'drop/every=2'\n", 3, "unknown fault \"drop\""},
    {"[[rule]]\nexact = 'A'\nfault = 'late=1ms/chance=2'\n", 3, "chance=P (0 to 1)"},
    {"[[rule]]\nexact = 'A'\nanswer = 'B'\n", 3, "unknown key answer (a [[rule]] takes name,"},
    {"[[rule]]\nname = 'x'\nexact = 'A'\n[[rule]]\nname = 'x'\nexact = 'B'\n", 4,
     "a second rule is named x"},
    {"[framing]\nend = '\\n'\nlength = 4\n[[rule]]\nany = true\n", 1, "takes one of end, gap"},
    {"[framing]\ngap = '3.5 bytes'\n[[rule]]\nany = true\n", 2, "not a duration"},
    {"[framing]\nlength_field = { width = 3 }\n[[rule]]\nany = true\n", 1, "1, 2 or 4 bytes"},
    {"[framing]\nlength = 8\nlimit = 4\n[[rule]]\nany = true\n", 1, "from 1 to the request limit"},
    {"[state]\n'bad name' = '1'\n[[rule]]\nany = true\n", 2, "a state name has only"},
    {"tick = 5\n[[rule]]\nany = true\n", 1, "unknown key tick (the rules file takes"},
    {"[[rule]]\nexact = 'caf\xc3\xa9'\n", 2, "not ASCII"},
    {"[[rule]\n", 1, ""},
};

class RulesRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(RulesRefusals, NameTheLineAndTheReason) {
  const Refusal& c = GetParam();
  const auto parsed = ParseRules(c.text, "psu.toml");
  ASSERT_TRUE(std::holds_alternative<FileError>(parsed)) << c.text;
  const FileError& error = std::get<FileError>(parsed);
  const std::string text = FileRefusal("psu.toml", error);
  EXPECT_EQ(error.line, c.line) << text;
  // Searching backwards from position 0 can match only at the start, so this demands that the text
  // begins with file, line and colon, as in "psu.toml:3: ".
  EXPECT_EQ(text.rfind("psu.toml:" + std::to_string(c.line) + ": ", 0), 0u) << text;
  EXPECT_NE(text.find(c.reason), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, RulesRefusals, ::testing::ValuesIn(kRefusals));

TEST(RulesFile, AFileThatCannotBeReadIsNamed) {
  const auto parsed = LoadRulesFile(BRANNOC_EXAMPLES_DIR "/answer/no-such.toml");
  ASSERT_TRUE(std::holds_alternative<FileError>(parsed));
  // The file name is followed directly by the reason, with no line number between them, as there
  // was no text to point into.
  EXPECT_NE(
      FileRefusal("no-such.toml", std::get<FileError>(parsed)).find("no-such.toml: cannot read"),
      std::string::npos);
}

TEST(RulesFile, FramingKeys) {
  const Rules gap =
      MustParseRules("[framing]\ngap = '3.5 chars'\nlimit = 256\n[[rule]]\nany = true\n");
  EXPECT_EQ(gap.framing.limit, 256u);
  // A gap in characters has no length in time until the line's speed is known, so LineFraming
  // works it out: 3.5 characters of 11 bits at 9600 baud are about 4.01 ms.
  const Framing line = LineFraming(gap, 9600, 11);
  EXPECT_EQ(std::get<SilenceGap>(line.how).gap, CharacterTimes(3.5, 9600, 11));

  // Single-quoted TOML text keeps its backslashes, so it is the rules parser that turns \r\n into
  // two bytes and \x03 into one. The ends are compared as a vector, so their order in the file
  // must survive too.
  const Rules ends = MustParseRules(
      "[framing]\nend = ['\\r\\n', '\\x03']\nidle = '50ms'\n"
      "[[rule]]\nany = true\n");
  EXPECT_EQ(std::get<EndBytes>(ends.framing.how).ends, (std::vector<std::string>{"\r\n", "\x03"}));
  EXPECT_EQ(ends.framing.idleDrop, 50ms);

  const Rules field = MustParseRules(
      "[framing]\nlength_field = { offset = 1, width = 2, endian = 'little', counts = 'all', "
      "adjust = -1 }\n[[rule]]\nany = true\n");
  const auto& length = std::get<LengthField>(field.framing.how);
  EXPECT_EQ(length.offset, 1u);
  EXPECT_EQ(length.width, 2u);
  EXPECT_TRUE(length.littleEndian);
  EXPECT_FALSE(length.countsFollowing);
  EXPECT_EQ(length.adjust, -1);
}

// A state's initial value is bytes as a `set` value writes them: the template language's escapes
// are read, so '\x01' is one byte and '\x81' the byte 0x81; numbers and flags are their text.
TEST(RulesFile, StateInitialValuesReadTheEscapesThatSetReads) {
  struct Case {
    const char* written;  // the value under [state]
    std::string bytes;
  };
  const Case kCases[] = {
      {R"('\x01')", std::string(1, '\x01')},
      {R"('\x81')", std::string(1, '\x81')},
      {R"('A\r\n')", "A\r\n"},
      {R"('{{x}}')", "{x}"},
      {"12", "12"},
      {"true", "true"},
  };
  for (const Case& c : kCases) {
    // The same value as a `set` value (which is always a text) gives the same bytes.
    const std::string set = c.written[0] == '\'' ? c.written : "'" + std::string(c.written) + "'";
    // For 12 the file holds v = 12 under [state] and v = '12' in the rule's set. The parsed
    // initial value is checked first, then the reply to S, which carries the state's bytes through
    // the template.
    const Rules rules =
        MustParseRules(std::string("[state]\nv = ") + c.written +
                       "\n[[rule]]\nexact = 'S'\nset = { v = " + set + " }\nreply = '{state:v}'\n");
    ASSERT_EQ(rules.state.size(), 1u) << c.written;
    EXPECT_EQ(rules.state[0].initial, c.bytes) << c.written;
    Answerer answerer(rules);
    EXPECT_EQ(answerer.Answer("S", {}).reply, c.bytes) << c.written;
  }

  // A TOML escape above 0x7F is a character of two bytes in UTF-8, never one byte: refused
  // wherever a file gives bytes, with the way to write the byte.
  for (const auto& [text, line] :
       {std::pair{"[state]\nv = \"\\u0081\"\n[[rule]]\nany = true\n", 2u},
        std::pair{"[[rule]]\nexact = 'A'\nreply = \"\\u00e9\"\n", 3u}}) {
    const auto parsed = ParseRules(text, "psu.toml");
    ASSERT_TRUE(std::holds_alternative<FileError>(parsed)) << text;
    EXPECT_EQ(std::get<FileError>(parsed).line, line) << text;
    EXPECT_NE(std::get<FileError>(parsed).message.find("above 0x7F: write each byte as \\xHH"),
              std::string::npos)
        << std::get<FileError>(parsed).message;
  }
}

// ADD_FAILURE records the refusal but does not return, so empty rules are handed back and the
// caller's own checks go on to run against them.
Rules Example(const char* name) {
  auto parsed = LoadRulesFile(std::string(BRANNOC_EXAMPLES_DIR "/answer/") + name);
  if (const auto* error = std::get_if<FileError>(&parsed)) {
    ADD_FAILURE() << FileRefusal(name, *error);
    return Rules{};
  }
  return std::get<Rules>(std::move(parsed));
}

// The installed power supply example holds a conversation as an SCPI client has it.
TEST(Examples, PowerSupply) {
  // One Answerer serves the whole conversation, so each expected reply depends on the commands
  // before it; moving a line changes what the later queries should give.
  Answerer psu(Example("power-supply.toml"));
  const auto ask = [&](const char* request) {
    return psu.Answer(request, {}).reply.value_or("(none)");
  };
  EXPECT_EQ(ask("*IDN?"), "BRANNOC,PSU-3010,SN000123,1.0\n");
  EXPECT_EQ(ask("VOLT?"), "0.000\n");
  EXPECT_EQ(ask("SOURce:VOLTage:LEVel 12.5"), "(none)");
  EXPECT_EQ(ask("volt?"), "12.5\n");
  EXPECT_EQ(ask("MEAS:VOLT?"), "12.5\n");
  EXPECT_EQ(ask("VOLT MAX"), "(none)");
  EXPECT_EQ(ask(":SOUR:VOLT?"), "30.000\n");
  // Neither bad command is answered; each leaves an error behind. The queries below take them off
  // oldest first, -224 and then -113, and the third finds none left.
  EXPECT_EQ(ask("VOLT HIGH"), "(none)");
  EXPECT_EQ(ask("FROB"), "(none)");
  EXPECT_EQ(ask("SYST:ERR?"), "-224,\"Illegal parameter value\"\n");
  EXPECT_EQ(ask("SYSTem:ERRor?"), "-113,\"Undefined header\"\n");
  EXPECT_EQ(ask("SYST:ERR?"), "0,\"No error\"\n");
  EXPECT_EQ(ask("OUTP ON"), "(none)");
  EXPECT_EQ(ask("OUTP?"), "ON\n");
  const Duration delay = psu.Answer("*IDN?", {}).delay;
  EXPECT_GE(delay, 1ms);
  EXPECT_LE(delay, 3ms);
}

TEST(Examples, ScaleAnswersEnqWithItsWeightAndABlockCheck) {
  const Rules rules = Example("scale.toml");
  EXPECT_EQ(std::get<FixedLength>(rules.framing.how).bytes, 1u);
  Answerer scale(rules);
  int unanswered = 0;
  for (int k = 1; k <= 40; ++k) {
    const Exchange e = scale.Answer("\x05", {});
    if (!e.reply) {
      ++unanswered;
      // This shows that a missing reply falls on a multiple of 20, and the count of 2 after the
      // loop shows that both 20 and 40 were missed. Neither check is enough alone.
      EXPECT_EQ(k % 20, 0);
      continue;
    }
    const std::string& r = *e.reply;
    ASSERT_EQ(r.size(), 14u) << r;  // STX, 8 of weight, " kg", ETX, BCC
    EXPECT_EQ(r.substr(0, 1), "\x02");
    // STX is at index 0 and the weight fills 1 to 8, so the unit starts at 9 and ETX is at 12.
    EXPECT_EQ(r.substr(9, 4), " kg\x03");
    unsigned char bcc = 0;
    // The block check is the XOR of indexes 1 to 12: STX is left out, ETX is included, and the
    // last byte is the check itself.
    for (std::size_t i = 1; i + 1 < r.size(); ++i) bcc ^= static_cast<unsigned char>(r[i]);
    EXPECT_EQ(static_cast<unsigned char>(r.back()), bcc);
  }
  EXPECT_EQ(unanswered, 2);
}

TEST(Examples, NmeaTalkerAcknowledgesConfiguration) {
  Answerer talker(Example("nmea-talker.toml"));
  EXPECT_EQ(talker.Answer("$PMTK220,1000*1F", {}).reply,
            std::optional<std::string>("$PMTK001,220,3*30\r\n"));
  // A wrong checksum is still acknowledged, with flag 0 in place of 3. That one character changes
  // the reply's own checksum from 30 to 33.
  EXPECT_EQ(talker.Answer("$PMTK220,1000*00", {}).reply,
            std::optional<std::string>("$PMTK001,220,0*33\r\n"));
  // The checksum is wrong here too (the XOR gives 18), but this sentence gets no acknowledgement
  // at all.
  EXPECT_EQ(talker.Answer("$GPGGA,hello*00", {}).reply, std::nullopt);
}

// Every sentence of the fix template carries its right checksum, whatever the tick.
TEST(Examples, GnssFixTemplateHasRightChecksums) {
  auto parsed = tpl::LoadTemplateFile(BRANNOC_EXAMPLES_DIR "/templates/gnss-fix.tpl");
  ASSERT_TRUE(std::holds_alternative<tpl::MessageTemplate>(parsed));
  const auto& fix = std::get<tpl::MessageTemplate>(parsed);
  const ChecksumRule nmea;
  for (std::uint64_t tick = 1; tick <= 20; ++tick) {
    const std::string message = fix.Fill({tick, {}, std::chrono::seconds{0}}).bytes;
    std::size_t sentences = 0;
    for (std::size_t at = 0; at < message.size();) {
      const auto end = message.find("\r\n", at);
      // Must be fatal: with npos, end + 2 would wrap round to 1 and the loop would scan the same
      // text for ever.
      ASSERT_NE(end, std::string::npos) << message;
      const std::string sentence = message.substr(at, end - at);
      EXPECT_TRUE(ChecksumRight(nmea, sentence)) << sentence;
      // NMEA 0183 allows 82 characters with the CR LF, which the sentence was cut without, so 2
      // are added back.
      EXPECT_LE(sentence.size() + 2, 82u) << sentence;
      ++sentences;
      at = end + 2;
    }
    // Also catches an empty message, for which the loop above would check nothing.
    EXPECT_EQ(sentences, 2u);
  }
}

}  // namespace
}  // namespace brannoc::answer
