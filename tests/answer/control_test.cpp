// A text rules line driven from outside: its state read and set by name, a fault imposed on its
// replies for a count or a time, and a reset that makes the run repeat itself.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "tests/answer/answer_support.h"
#include "transmit/answer/line.h"
#include "transmit/template/line_control.h"

namespace brannoc::answer {
namespace {

using namespace std::chrono_literals;
using test::MustParseRules;
using tpl::ImposedFault;
using Kind = ReplyFault::Kind;

const Clock::time_point kStart{};
const std::chrono::system_clock::time_point kWallStart{1'800'000'000s};

// A supply with two state values and an error queue; Q's reply carries a checksum, and every
// fourth of Q's replies is cut by one byte, by the file.
constexpr char kSupply[] = R"(
[state]
volts = "0.000"
amps = "1.0"

[errors]
end = '\n'

[reply]
delay = "2ms"

[[rule]]
scpi = 'VOLTage <v:number>'
set = { volts = '{capture:v}' }

[[rule]]
scpi = 'VOLTage?'
reply = '{state:volts},{state:amps}\n'

[[rule]]
exact = 'Q'
reply = '{begin}Q{end}{xor8}\n'
fault = "truncate=1/every=4"
)";

// kSupply with `fault` for every rule without its own.
std::string WithReplyFault(const std::string& fault) {
  std::string rules = kSupply;
  const std::string delay = "delay = \"2ms\"\n";
  return rules.replace(rules.find(delay), delay.size(), delay + "fault = \"" + fault + "\"\n");
}

Line MakeLine(const std::string& rules) {
  return Line(MustParseRules(rules), 9600, 10, kStart, kWallStart);
}

// Imposes `text` for `lasts`; a refusal fails the test.
void Impose(Line& line, const char* text, ImposedFault::Lasting lasts) {
  auto imposed = tpl::ImposeFault(text, lasts);
  ASSERT_TRUE(std::holds_alternative<ImposedFault>(imposed))
      << std::get<tpl::Refused>(imposed).words;
  ASSERT_EQ(line.Impose(std::get<ImposedFault>(imposed)), std::nullopt);
}

// The one exchange a request (without its end) fed at `at` gives.
Exchange Ask(Line& line, const std::string& request, Clock::time_point at) {
  auto exchanges = line.Feed(request + "\n", at);
  EXPECT_EQ(exchanges.size(), 1u) << request;
  return exchanges.empty() ? Exchange{} : std::move(exchanges.front());
}

// What became of a reply, in a word a trace compares: the reply, "-" for none, with the fault and
// the delay in microseconds.
std::string Trace(const Exchange& e) {
  return e.reply.value_or("-") + "/" + std::string(FaultName(e.fault)) + "/" +
         std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(e.delay).count());
}

// ---- The imposed fault's words ----

struct ImposedCase {
  const char* text;
  ImposedFault::Lasting lasts;
  Kind kind;            // None: refused
  const char* refusal;  // words the refusal holds
};

const ImposedCase kImposedCases[] = {
    {"no-reply", ImposedFault::Replies{1}, Kind::NoReply, ""},
    {"late=200ms", ImposedFault::Replies{3}, Kind::Late, ""},
    {"checksum", ImposedFault::Until{kStart + 1s}, Kind::Checksum, ""},
    {"truncate=2", ImposedFault::Replies{1}, Kind::Truncate, ""},
    {"wrong-id", ImposedFault::Replies{1}, Kind::WrongId, ""},
    {"exception", ImposedFault::Replies{1}, Kind::Exception, ""},
    {"exception=6", ImposedFault::Replies{1}, Kind::Exception, ""},
    {"none", ImposedFault::Replies{1}, Kind::None, "is no fault; write no-reply, late=DURATION"},
    {"", ImposedFault::Replies{1}, Kind::None, "is no fault"},
    {"no-reply/every=2", ImposedFault::Replies{1}, Kind::None, "has a /PICK part"},
    {"exception=5", ImposedFault::Replies{1}, Kind::None, "takes C 4"},
    {"late=soon", ImposedFault::Replies{1}, Kind::None, "late: \"soon\" is not a duration"},
    {"noreply", ImposedFault::Replies{1}, Kind::None,
     "noreply is now no-reply, as in \"no-reply\""},
    {"reboot", ImposedFault::Replies{1}, Kind::None, "unknown fault \"reboot\"; write no-reply"},
    {"no-reply", ImposedFault::Replies{0}, Kind::None, "for 0 replies spoils nothing"},
};

TEST(ImposedFault, ReadsTheFilesKindsWithoutAPick) {
  for (const ImposedCase& c : kImposedCases) {
    SCOPED_TRACE(c.text);
    const auto imposed = tpl::ImposeFault(c.text, c.lasts);
    if (c.kind == Kind::None) {
      ASSERT_TRUE(std::holds_alternative<tpl::Refused>(imposed));
      EXPECT_NE(std::get<tpl::Refused>(imposed).words.find(c.refusal), std::string::npos)
          << std::get<tpl::Refused>(imposed).words;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ImposedFault>(imposed))
        << std::get<tpl::Refused>(imposed).words;
    const ReplyFault& fault = std::get<ImposedFault>(imposed).fault;
    EXPECT_EQ(fault.kind, c.kind);
    EXPECT_TRUE(fault.Selects(1));
  }
  // The parameters as the files read them.
  const auto late = std::get<ImposedFault>(tpl::ImposeFault("late=200ms", {}));
  EXPECT_EQ(late.fault.late, 200ms);
  EXPECT_EQ(std::get<ImposedFault>(tpl::ImposeFault("truncate=2", {})).fault.bytes, 2u);
  EXPECT_EQ(std::get<ImposedFault>(tpl::ImposeFault("exception", {})).fault.exception, 4);
  EXPECT_EQ(std::get<ImposedFault>(tpl::ImposeFault("exception=6", {})).fault.exception, 6);
}

// A text line refuses the Modbus kinds with the words its rules file would get.
TEST(LineControl, RefusesModbusFaultsAsItsFileDoes) {
  Line line = MakeLine(kSupply);
  for (const char* kind : {"wrong-id", "exception=6"}) {
    SCOPED_TRACE(kind);
    const auto file = ParseRules(WithReplyFault(std::string(kind) + "/every=2"), "rules.toml");
    ASSERT_TRUE(std::holds_alternative<FileError>(file));
    const std::string& fileWords = std::get<FileError>(file).message;
    const auto refused = line.Impose(std::get<ImposedFault>(tpl::ImposeFault(kind, {})));
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->words.find("is for Modbus replies"), std::string::npos) << refused->words;
    EXPECT_NE(fileWords.find(refused->words), std::string::npos) << fileWords;
  }
  // Nothing was imposed: Q's first reply is the file's.
  EXPECT_EQ(Ask(line, "Q", kStart + 1ms).reply, "Q51\n");
}

// ---- State values ----

TEST(LineControl, StateValuesAreReadAndSetByNameAllOrNone) {
  Line line = MakeLine(kSupply);
  EXPECT_EQ(line.Values(), (std::vector<NamedValue>{{"volts", "0.000"}, {"amps", "1.0"}}));
  EXPECT_EQ(std::get<std::string>(line.Value("amps")), "1.0");

  struct Refusal {
    std::vector<NamedValue> set;
    const char* words;
  };
  const Refusal refusals[] = {
      {{{"watts", "5"}},
       "no state value \"watts\", so nothing was set: the rules keep volts, amps"},
      {{{"volts", "12"}, {"VOLTS", "3"}}, "no state value \"VOLTS\""},
  };
  for (const Refusal& refusal : refusals) {
    const auto refused = line.SetValues(refusal.set);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->words.find(refusal.words), 0u) << refused->words;
    EXPECT_EQ(std::get<std::string>(line.Value("volts")), "0.000") << "set in part";
  }
  EXPECT_EQ(std::get<tpl::Refused>(line.Value("watts")).words,
            "no state value \"watts\": the rules keep volts, amps");

  ASSERT_EQ(line.SetValues({{"volts", "12.000"}, {"amps", "0.5"}}), std::nullopt);
  EXPECT_EQ(Ask(line, "VOLT?", kStart + 1ms).reply, "12.000,0.5\n");
  // The rules go on from what was set.
  Ask(line, "VOLT 3", kStart + 2ms);
  EXPECT_EQ(line.Values(), (std::vector<NamedValue>{{"volts", "3"}, {"amps", "0.5"}}));
}

TEST(LineControl, RulesWithoutStateSayTheyKeepNone) {
  Line line = MakeLine(R"(
    [[rule]]
    any = true
  )");
  EXPECT_TRUE(line.Values().empty());
  EXPECT_EQ(line.SetValues({{"x", "1"}})->words,
            "no state value \"x\", so nothing was set: the rules keep no state values");
}

// ---- Imposed faults ----

// What each kind does to Q's reply "Q51\n" (xor8 of "Q" is 0x51, "!" no: the checksum field prints
// two hex digits; see kSupply) after the 2 ms delay.
struct SpoilCase {
  const char* fault;
  const char* reply;  // nullptr: none
  Duration delay;
};

const SpoilCase kSpoilCases[] = {
    {"no-reply", nullptr, 0ms},
    {"late=200ms", "Q51\n", 202ms},
    {"truncate=2", "Q5", 2ms},
};

// An imposed fault for N replies spoils exactly the next N replies, whatever the file picks for
// them; requests without a reply do not count; then the file's faults pick the requests they would
// have picked had the fault never been.
TEST(LineControl, AFaultForNRepliesSpoilsExactlyTheNextN) {
  // The trace of Q's replies, with the imposed fault before the first; plain, none is imposed.
  const auto run = [](const char* fault) {
    Line line = MakeLine(kSupply);
    if (fault) Impose(line, fault, ImposedFault::Replies{5});
    std::vector<std::string> trace;
    for (int k = 1; k <= 9; ++k) {
      // A request no rule answers, and one answered in silence: neither is a reply.
      Ask(line, "NOTHING", kStart + k * 10ms);
      Ask(line, "VOLT 1", kStart + k * 10ms + 1ms);
      trace.push_back(Trace(Ask(line, "Q", kStart + k * 10ms + 2ms)));
    }
    return trace;
  };
  const std::vector<std::string> plain = run(nullptr);
  ASSERT_EQ(plain[3], "Q51/truncate/2000") << "the file's own fault, every fourth";
  for (const SpoilCase& c : kSpoilCases) {
    SCOPED_TRACE(c.fault);
    const std::vector<std::string> spoiled = run(c.fault);
    const std::string word(
        FaultName(std::get<ImposedFault>(tpl::ImposeFault(c.fault, {})).fault.kind));
    const std::string expected =
        std::string(c.reply ? c.reply : "-") + "/" + word + "/" +
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(c.delay).count());
    for (int k = 0; k < 5; ++k) EXPECT_EQ(spoiled[k], expected) << "reply " << k + 1;
    for (int k = 5; k < 9; ++k) EXPECT_EQ(spoiled[k], plain[k]) << "reply " << k + 1;
  }
}

TEST(LineControl, AChecksumFaultInvertsTheReplysChecksum) {
  Line line = MakeLine(kSupply);
  Impose(line, "checksum", ImposedFault::Replies{1});
  const Exchange spoiled = Ask(line, "Q", kStart + 1ms);
  EXPECT_EQ(spoiled.fault, Kind::Checksum);
  EXPECT_NE(spoiled.reply, "Q51\n");
  EXPECT_EQ(Ask(line, "Q", kStart + 2ms).reply, "Q51\n");
  EXPECT_FALSE(line.Answers().Imposed());
}

// A fault for a time spoils the replies to requests that ended before it, by the request's last
// byte, and is over at the first that ends at it or after.
TEST(LineControl, AFaultForATimeEndsWithTheRequestsLastByte) {
  Line line = MakeLine(kSupply);
  Impose(line, "no-reply", ImposedFault::Until{kStart + 1s});
  EXPECT_EQ(Ask(line, "VOLT?", kStart + 100ms).reply, std::nullopt);
  // Begun before the time, ended after it: answered.
  EXPECT_TRUE(line.Feed("VOL", kStart + 999ms).empty());
  EXPECT_TRUE(line.Answers().Imposed());
  EXPECT_EQ(Ask(line, "T?", kStart + 1s).reply, "0.000,1.0\n");
  EXPECT_FALSE(line.Answers().Imposed());
}

TEST(LineControl, ClearingOrImposingAgainReplacesTheFault) {
  Line line = MakeLine(kSupply);
  Impose(line, "no-reply", ImposedFault::Replies{10});
  EXPECT_EQ(Ask(line, "VOLT?", kStart + 1ms).reply, std::nullopt);
  Impose(line, "late=1s", ImposedFault::Replies{1});
  EXPECT_EQ(Ask(line, "VOLT?", kStart + 2ms).delay, 1002ms);
  EXPECT_EQ(Ask(line, "VOLT?", kStart + 3ms).delay, 2ms);
  Impose(line, "no-reply", ImposedFault::Replies{10});
  line.ClearImposed();
  EXPECT_EQ(Ask(line, "VOLT?", kStart + 4ms).reply, "0.000,1.0\n");
}

// ---- Reset ----

// Drawn delays and faults, reply fields that count, state and the error queue: after a reset the
// same requests get the same replies as from the start, while the counts go on.
TEST(LineControl, AResetRepeatsTheRunFromTheStart) {
  constexpr char kDrawn[] = R"(
    [state]
    last = "none"
    [errors]
    end = '\n'
    [reply]
    delay = "1ms..9ms"
    seed = 4
    fault = "no-reply/chance=0.3/seed=4"
    [[rule]]
    scpi = 'SET <w:word>'
    set = { last = '{capture:w}' }
    error = '-222,"Data out of range"'
    [[rule]]
    exact = 'N'
    reply = '{counter:start=1} {state:last}\n'
    [[rule]]
    exact = 'C'
    reply = '{begin}{counter}{end}{xor8}\n'
    fault = "checksum/chance=0.3/seed=9"
  )";
  Line line = MakeLine(kDrawn);
  const auto run = [&](Clock::time_point from) {
    std::vector<std::string> trace;
    for (int k = 0; k < 30; ++k) {
      const auto at = from + k * 10ms;
      if (k % 7 == 3) Ask(line, "SET W" + std::to_string(k), at);
      const char* request = k % 3 == 0 ? "SYST:ERR?" : k % 3 == 1 ? "N" : "C";
      trace.push_back(Trace(Ask(line, request, at + 1ms)));
    }
    return trace;
  };
  const std::vector<std::string> first = run(kStart);
  Impose(line, "no-reply", ImposedFault::Replies{100});
  line.Reset();
  EXPECT_EQ(line.Values(), (std::vector<NamedValue>{{"last", "none"}}));
  EXPECT_TRUE(line.Answers().Errors().empty());
  EXPECT_FALSE(line.Answers().Imposed());
  EXPECT_EQ(run(kStart + 1s), first);
  // Both kinds of fault were drawn, and the totals count both runs.
  std::string all;
  for (const std::string& each : first) all += each + " ";
  EXPECT_NE(all.find("/no-reply/"), std::string::npos) << all;
  EXPECT_NE(all.find("/checksum/"), std::string::npos) << all;
  EXPECT_EQ(line.Counts().requests, 2u * (30 + 4));
}

TEST(LineControl, AResetKeepsTheRequestInFlight) {
  Line line = MakeLine(kSupply);
  EXPECT_TRUE(line.Feed("VOL", kStart + 1ms).empty());
  line.Reset();
  EXPECT_EQ(Ask(line, "T?", kStart + 2ms).reply, "0.000,1.0\n");
}

}  // namespace
}  // namespace brannoc::answer
