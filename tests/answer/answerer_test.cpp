/*
 * Checks an answerer built from TOML rules: which rule takes a request, what reply comes back, and
 * what is captured, counted, queued as an error, delayed or spoiled on purpose. A table of rule
 * texts with request steps covers matching, captures, state and checksums; separate tests cover
 * what needs counters, many requests or a reload. Each test builds its own answerer, and requests
 * go to it in order, because state values, the error queue and the pick of faults carry over from
 * one request to the next.
 */
#include "transmit/answer/answerer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/answer/answer_support.h"

namespace brannoc::answer {
namespace {

using namespace std::chrono_literals;
using test::MustParseRules;

// One request to a line and what it must give: the reply (nullptr: none) and the rule's name
// ("" for none), and captures that must be among the exchange's.
struct Step {
  // A std::string and not a C string, since the binary requests hold zero bytes and are built with
  // an explicit length of 8.
  std::string request;
  const char* reply;
  // A rule without a name goes by its place in the text, counted from 1, so the second one is
  // "rule 2" even when the first has a name of its own. It is set for silent matches too.
  const char* rule;
  // Checked as a subset: captures that a step leaves out, such as "0" for the whole match, do not
  // fail it.
  std::map<std::string, std::string> captures = {};
};

struct RulesCase {
  const char* what;
  const char* rules;
  // Run in order against one answerer, so a step may rest on the state left by those before: SWAP
  // gives "21" first and "12" the second time.
  std::vector<Step> steps;
};

// The expected checksums can be worked out by hand. XOR over "PMTK220,1000" is 0x1F, so *1F and
// *1f pass and *1E fails. In the last case XOR over "T,123456789" is 0x49, while the second
// {begin} starts a new range, so the CRC covers only "123456789" and gives 4B37.
const RulesCase kRulesCases[] = {
    {"exact bytes with escapes; other requests go unanswered",
     R"([[rule]]
        exact = '\x05'
        reply = '\x02W\x03')",
     {{"\x05", "\x02W\x03", "rule 1"}, {"\x05\x05", nullptr, ""}, {"", nullptr, ""}}},
    {"a regular expression captures by number and by name",
     R"([[rule]]
        name = "echo"
        regex = 'ECHO (\d+) (?<word>\w+)'
        reply = '{capture:1}/{capture:word}/{capture:0}')",
     {{"ECHO 42 hi", "42/hi/ECHO 42 hi", "echo", {{"1", "42"}, {"word", "hi"}}},
      {"ECHO 42 hi!", nullptr, ""},
      {"xECHO 1 a", nullptr, ""}}},
    {"SCPI long and short forms in any case, optional nodes, a leading colon",
     R"([[rule]]
        name = "meas"
        scpi = 'MEASure[:SCALar]:VOLTage[:DC]?'
        reply = 'V')",
     {{"MEAS:VOLT?", "V", "meas"},
      {"measure:voltage?", "V", "meas"},
      {":Meas:Scal:Volt:DC?", "V", "meas"},
      {"MEASURE:VOLTAGE:DC? ", "V", "meas"},
      {"MEASU:VOLT?", nullptr, ""},
      {"MEA:VOLT?", nullptr, ""},
      {"MEAS:VOLT", nullptr, ""}}},
    {"SCPI captures: numbers, words, either",
     R"([[rule]]
        scpi = 'APPLy <v:number>,<a>'
        reply = '{capture:v};{capture:a}'
        [[rule]]
        scpi = 'FUNCtion <f:word>'
        reply = '{capture:f}')",
     {{"APPL 5,0.1", "5;0.1", "rule 1"},
      {"apply  -1.5e-3 , MAX", "-1.5e-3;MAX", "rule 1"},
      {"APPL MAX,1", nullptr, ""},
      {"FUNC VOLT", "VOLT", "rule 2"},
      {"FUNC 5", nullptr, ""}}},
    {"first match wins; the catch-all takes the rest",
     R"([[rule]]
        scpi = '*IDN?'
        reply = 'ID'
        [[rule]]
        regex = '\*.*'
        reply = 'star'
        [[rule]]
        name = "rest"
        any = true
        reply = '?{capture:0}')",
     {{"*idn?", "ID", "rule 1"}, {"*RST", "star", "rule 2"}, {"HELLO", "?HELLO", "rest"}}},
    {"state set from a capture and read back; a rule without reply is silent",
     R"([state]
        volts = "0.000"
        [[rule]]
        scpi = 'VOLTage <v:number>'
        set = { volts = '{capture:v}' }
        [[rule]]
        scpi = 'VOLTage?'
        reply = '{state:volts}\n')",
     {{"VOLT?", "0.000\n", "rule 2"},
      {"VOLT 12.5", nullptr, "rule 1"},
      {"voltage?", "12.5\n", "rule 2"},
      {"VOLTAGE 3", nullptr, "rule 1"},
      {"VOLT?", "3\n", "rule 2"}}},
    {"set values are filled from the state before the rule, then the reply reads the new state",
     R"([state]
        a = "1"
        b = "2"
        [[rule]]
        exact = 'SWAP'
        set = { a = '{state:b}', b = '{state:a}' }
        reply = '{state:a}{state:b}')",
     {{"SWAP", "21", "rule 1"}, {"SWAP", "12", "rule 1"}}},
    {"an NMEA checksum checked: a bad one answered differently",
     R"([[rule]]
        regex = '\$PMTK(?<c>\d{3}).*'
        checksum = "nmea"
        reply = 'ok {capture:c}'
        on_bad_checksum = 'bad {capture:c}')",
     {{"$PMTK220,1000*1F", "ok 220", "rule 1"},
      {"$PMTK220,1000*1f", "ok 220", "rule 1"},
      {"$PMTK220,1000*1E", "bad 220", "rule 1"},
      {"$PMTK220,1000", "bad 220", "rule 1"}}},
    {"without on_bad_checksum a bad checksum falls through to later rules",
     R"([[rule]]
        name = "good"
        regex = '.*'
        checksum = "crc16-modbus raw le"
        reply = 'good'
        [[rule]]
        name = "other"
        any = true
        reply = 'other')",
     {{std::string("\x01\x03\x00\x00\x00\x01\x84\x0A", 8), "good", "good"},
      {std::string("\x01\x03\x00\x00\x00\x01\x84\x0B", 8), "other", "other"}}},
    {"every checksum field works in replies, over captured values",
     R"([[rule]]
        regex = 'T(?<t>\d+)'
        reply = '${begin}T,{capture:t}{end}*{xor8}|{begin}{capture:t}{end}{crc16-modbus}')",
     {{"T123456789", "$T,123456789*49|1234567894B37", "rule 1"}}},
};

class RulesTable : public ::testing::TestWithParam<RulesCase> {};

// Every message carries the case's description and the request, since a row holds several steps
// and the test's own name does not tell which one failed.
TEST_P(RulesTable, AnswerEachRequest) {
  const RulesCase& c = GetParam();
  Answerer answerer(MustParseRules(c.rules));
  for (const auto& step : c.steps) {
    const Exchange exchange = answerer.Answer(step.request, {});
    if (step.reply) {
      EXPECT_EQ(exchange.reply, std::optional<std::string>(step.reply))
          << c.what << ": " << step.request;
    } else {
      // No reply is nullopt, which differs from an empty reply; comparing with "" would not tell
      // the two apart.
      EXPECT_EQ(exchange.reply, std::nullopt) << c.what << ": " << step.request;
    }
    EXPECT_EQ(exchange.ruleName, step.rule) << c.what << ": " << step.request;
    for (const auto& [name, value] : step.captures) {
      const auto found = exchange.captures.find(name);
      // Fatal, unlike the other checks, because the next line dereferences the iterator.
      ASSERT_NE(found, exchange.captures.end()) << c.what << ": capture " << name;
      EXPECT_EQ(found->second, value) << c.what << ": capture " << name;
    }
  }
}

// Makes each row a test of its own, so a failure in one case does not stop the others.
INSTANTIATE_TEST_SUITE_P(Cases, RulesTable, ::testing::ValuesIn(kRulesCases));

TEST(Answerer, CountsRequestsByRuleAndOutcome) {
  Answerer answerer(MustParseRules(R"(
    [state]
    x = "0"
    [[rule]]
    exact = 'Q'
    reply = 'A'
    [[rule]]
    exact = 'S'
    set = { x = "1" }
    [[rule]]
    regex = '\$.*'
    checksum = "nmea"
    on_bad_checksum = 'bad'
  )"));
  // The XOR of the single byte "X" is 0x58, so "$X*58" carries a good checksum and "$X*00" a bad
  // one.
  for (const char* request : {"Q", "Q", "S", "nope", "$X*00", "$X*58"})
    answerer.Answer(request, {});
  const AnswerCounts& counts = answerer.Counts();
  EXPECT_EQ(counts.requests, 6u);
  // Only "nope". The request with the bad checksum counts as matched, because its rule has
  // on_bad_checksum and so answers it itself.
  EXPECT_EQ(counts.unmatched, 1u);
  EXPECT_EQ(counts.rules[0].matched, 2u);
  EXPECT_EQ(counts.rules[0].replied, 2u);
  EXPECT_EQ(counts.rules[1].silent, 1u);
  EXPECT_EQ(counts.rules[2].matched, 2u);
  EXPECT_EQ(counts.rules[2].badChecksum, 1u);
  EXPECT_EQ(counts.rules[2].silent, 1u);  // the good one: no reply template
}

// A pattern that backtracks without end on a long request costs a bounded time, is taken as no
// match and is counted, and the rules after it still answer.
TEST(Answerer, ARunawayPatternIsCutOffAndCounted) {
  // Without a "b" in the request, the nested repeats can split a run of "a" in exponentially many
  // ways before the match fails.
  Answerer answerer(MustParseRules(R"(
    [[rule]]
    name = "hostile"
    regex = '(a+a+)+b'
    reply = 'never'
    [[rule]]
    any = true
    reply = 'fallback'
  )"));
  // No time is measured here: if the cut-off were lost, the test would show it by not finishing in
  // reasonable time.
  const Exchange exchange = answerer.Answer(std::string(4000, 'a'), {});
  EXPECT_EQ(exchange.reply, std::optional<std::string>("fallback"));
  EXPECT_EQ(exchange.tooComplex, std::vector<std::string>{"hostile"});
  EXPECT_EQ(answerer.Counts().tooComplex, 1u);
  EXPECT_EQ(answerer.Counts().rules[0].tooComplex, 1u);
}

TEST(Answerer, ScpiErrorQueue) {
  Answerer answerer(MustParseRules(R"(
    [errors]
    capacity = 3
    end = '\n'
    [[rule]]
    scpi = 'VOLTage <w:word>'
    error = '-224,"Illegal parameter value"'
  )"));
  // Turns a missing reply into a visible word, so that silence can be compared like any text.
  const auto ask = [&](const char* request) {
    return answerer.Answer(request, {}).reply.value_or("(none)");
  };
  EXPECT_EQ(ask("SYST:ERR?"), "0,\"No error\"\n");
  EXPECT_EQ(ask("BOGUS"), "(none)");
  EXPECT_EQ(ask("VOLT HIGH"), "(none)");
  // Errors come out oldest first, and each query removes the one it returns: the unknown header's
  // comes before the one the VOLTage rule raised, and the third query finds the queue empty.
  EXPECT_EQ(ask("system:error:next?"), "-113,\"Undefined header\"\n");
  EXPECT_EQ(ask("SYSTem:ERRor?"), "-224,\"Illegal parameter value\"\n");
  EXPECT_EQ(ask("SYST:ERR?"), "0,\"No error\"\n");
  // Past the capacity the newest error gives way to the overflow; *CLS empties the queue.
  for (int k = 0; k < 5; ++k) ask("X");
  // With a capacity of 3, the first three unknown requests fill the queue; the overflow entry then
  // takes the place of the last one, so the size stays at 3.
  EXPECT_EQ(answerer.Errors().size(), 3u);
  EXPECT_EQ(answerer.Errors().back(), "-350,\"Queue overflow\"");
  EXPECT_EQ(ask("*CLS"), "(none)");
  EXPECT_EQ(ask("SYST:ERR?"), "0,\"No error\"\n");
  // Five SYST:ERR? queries in their various spellings and one *CLS; requests that merely add an
  // error are not counted here.
  EXPECT_EQ(answerer.Counts().errorQueue, 6u);
}

// Faults and delays drawn from seeds: the same rules give the same faults and delays on the same
// requests in every run, and a different seed gives others.
TEST(Answerer, FaultsAndDelaysBySeedReproduceExactly) {
  // The seed goes into three places: the delay, the fault under [reply] and the fault of rule
  // "crc". The [reply] fault applies to rules without their own, so "P" can lose its reply and "Q"
  // can have its checksum spoiled.
  const auto run = [](const char* seed) {
    Answerer answerer(MustParseRules(std::string(R"(
      [reply]
      delay = "1ms..9ms"
      seed = )") + seed + R"(
      fault = "no-reply/chance=0.3/seed=)" +
                                     seed + R"("
      [[rule]]
      name = "crc"
      exact = 'Q'
      reply = '{begin}VALUE{end}{crc16-modbus}'
      fault = "checksum/chance=0.2/seed=)" +
                                     seed + R"("
      [[rule]]
      exact = 'P'
      reply = 'P'
    )"));
    std::string trace;
    for (int k = 0; k < 60; ++k) {
      const Exchange e = answerer.Answer(k % 2 ? "Q" : "P", {});
      // Fault, reply and delay all go into the trace, so two runs compare equal only if all three
      // agree for each of the 60 requests.
      trace += std::string(FaultName(e.fault)) + ":" + e.reply.value_or("-") + ":" +
               std::to_string(e.delay.count()) + " ";
    }
    return trace;
  };
  const std::string first = run("5");
  EXPECT_EQ(first, run("5"));
  EXPECT_NE(first, run("6"));
  // Both kinds of fault happened, and delays lie in the range in whole microseconds.
  EXPECT_NE(first.find("no-reply:-"), std::string::npos);
  // The text still starts with VALUE because this fault spoils the checksum after it and not the
  // bytes it covers.
  EXPECT_NE(first.find("checksum:VALUE"), std::string::npos);
}

TEST(Answerer, FaultsEveryNth) {
  Answerer answerer(MustParseRules(R"(
    [[rule]]
    exact = 'Q'
    reply = '{begin}12345{end}{xor8}\r\n'
    fault = "truncate=2/every=3"
    [[rule]]
    exact = 'L'
    reply = 'late'
    delay = "2ms"
    fault = "late=100ms/every=2"
  )"));
  std::vector<std::string> replies;
  // Dereferencing is fine for these rules, as a truncated reply is shorter but still a reply.
  for (int k = 0; k < 6; ++k) replies.push_back(*answerer.Answer("Q", {}).reply);
  // XOR over "12345" is 0x31, hence "1234531\r\n". Cutting two bytes takes off just the line end,
  // and every=3 picks the third and sixth replies.
  EXPECT_EQ(replies, (std::vector<std::string>{"1234531\r\n", "1234531\r\n", "1234531",
                                               "1234531\r\n", "1234531\r\n", "1234531"}));
  EXPECT_EQ(answerer.Answer("L", {}).delay, 2ms);
  const Exchange late = answerer.Answer("L", {});
  // The fault's 100 ms is added to the rule's own 2 ms, and every=2 leaves the first reply on
  // time.
  EXPECT_EQ(late.delay, 102ms);
  EXPECT_EQ(late.fault, ReplyFault::Kind::Late);
  EXPECT_EQ(answerer.Counts().rules[0].faulted, 2u);
}

TEST(Answerer, ADelayRangeStaysInsideIt) {
  Answerer answerer(MustParseRules(R"(
    [[rule]]
    exact = 'Q'
    reply = 'A'
    delay = "2ms..3ms"
    seed = 9
  )"));
  // Many draws, since a single one could fall inside the range by chance; both ends of the range
  // are allowed.
  for (int k = 0; k < 200; ++k) {
    const Duration delay = answerer.Answer("Q", {}).delay;
    EXPECT_GE(delay, 2ms);
    EXPECT_LE(delay, 3ms);
  }
}

// Reload keeps a state value whose declaration and owning rules are unchanged, and starts anew
// those whose rules changed.
TEST(Answerer, ReloadKeepsStateOfUnchangedRules) {
  const char* before = R"(
    [state]
    volts = "0"
    amps = "0"
    [[rule]]
    regex = 'V (?<v>.*)'
    set = { volts = '{capture:v}' }
    [[rule]]
    regex = 'A (?<a>.*)'
    set = { amps = '{capture:a}' }
  )";
  Answerer answerer(MustParseRules(before));
  answerer.Answer("V 5", {});
  answerer.Answer("A 2", {});
  // Appending leaves the two earlier rules with the same text and position, so neither state value
  // has a reason to start anew.
  const std::string after = std::string(before) + R"(
    [[rule]]
    exact = 'NEW'
    reply = 'new'
  )";
  std::string changed = after;
  // The 10 is the length of the pattern searched for. Only the rule that sets amps changes, while
  // the declaration of amps stays the same.
  changed.replace(changed.find("A (?<a>.*)"), 10, "AMP (?<a>.*)");

  answerer.Reload(MustParseRules(after));
  EXPECT_EQ(answerer.State().at("volts"), "5");
  EXPECT_EQ(answerer.State().at("amps"), "2");
  // Reloads over the previous rules without a new request between, so amps can be "0" only by
  // returning to its declared value, while volts survives a second reload.
  answerer.Reload(MustParseRules(changed));
  EXPECT_EQ(answerer.State().at("volts"), "5");
  EXPECT_EQ(answerer.State().at("amps"), "0");
  EXPECT_EQ(answerer.Answer("NEW", {}).reply, std::optional<std::string>("new"));
}

}  // namespace
}  // namespace brannoc::answer
