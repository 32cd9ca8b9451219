// The control socket's commands carried out on a bench's lines, without the socket: a table of
// requests and the answers they get, on a text-rules line, a Modbus line and a line that ticks.
#include "cli/bench/bench.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/serial/serial_fake.h"
#include "transmit/answer/rules.h"
#include "transmit/modbus/declaration_file.h"
#include "transmit/modbus/frame_finder.h"

namespace brannoc::cli {
namespace {

using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;

// The raw literal keeps each `\n` as a backslash and an n, so turning it into a line feed is left
// to the rules parser. One rule answers `VOLT?` from the state value `volts`. `output` has no rule
// that reads it, and `CURR?` matches nothing, which the tests use to get an unmatched request.
constexpr char kSupply[] = R"(
[framing]
end = '\n'
[state]
volts = "0.000"
output = "0"
[[rule]]
name = "volts"
exact = 'VOLT?'
reply = '{state:volts}\n'

)";

// The second block has no name, so the tests reach it by table and address. It starts at 10 with a
// count of 2 and a value of 5, which covers 10 and 11; the table below asks for address 11 to see
// that the value fills the whole block.
constexpr char kMeter[] = R"(
protocol = "modbus-rtu"
[[slave]]
id = 7
[[slave.holding]]
name = "voltage"
address = 0
type = "f32"
value = 230.0
[[slave.holding]]
address = 10
count = 2
value = 5
)";

// ADD_FAILURE is used because a function that returns a value cannot use the ASSERT macros. It
// records the parser's words first; the `std::get` that follows then throws on a refused file, so
// no test goes on with half a set of rules.
answer::Rules Rules() {
  auto parsed = answer::ParseRules(kSupply, "supply.toml");
  if (auto* refused = std::get_if<FileError>(&parsed)) ADD_FAILURE() << refused->message;
  return std::get<answer::Rules>(std::move(parsed));
}

// Works as Rules() does: a refusal is recorded with its message before `std::get` throws.
modbus::LineDeclaration Meter() {
  auto parsed = modbus::ParseDeclaration(kMeter);
  if (auto* refused = std::get_if<FileError>(&parsed)) ADD_FAILURE() << refused->message;
  return std::get<modbus::LineDeclaration>(std::move(parsed));
}

// A bench of three lines whose engines are held here as a line's thread holds them.
class BenchTest : public testing::Test {
 protected:
  // The order of attaching is the order of the `lines` answer, so the meter is element 1 there.
  // The engines are members, so they are already built when this body hands out their addresses.
  // The scale gets no engine, and the table still expects `silence` on it to be accepted and `get`
  // to be refused.
  BenchTest() {
    supply = bench.Attach({.name = "psu", .kind = BenchLineKind::Rules, .path = "/dev/psu"});
    meter = bench.Attach({.name = "meter", .kind = BenchLineKind::Modbus, .path = "/dev/meter"});
    scale = bench.Attach({.name = "scale", .kind = BenchLineKind::Ticks, .path = "/dev/scale"});
    supply->control->Attach(&supplyEngine);
    meter->control->Attach(&meterEngine);
  }
  // Members are destroyed in reverse order, so the engines go before the bench. Taking them off
  // the controls here keeps a control from holding the address of an engine that is gone.
  ~BenchTest() override {
    supply->control->Attach(nullptr);
    meter->control->Attach(nullptr);
  }

  Json Ask(const std::string& request) {
    // Writing the answer out and parsing it again gives the tests a plain Json, whose objects
    // compare equal whatever the order of their members.
    return Json::parse(bench.Handle(Json::parse(request)).dump());
  }
  // The supply answers `request` as its line would, the exchange kept in its log.
  std::string Request(const std::string& request) {
    // The engine is a variant; this throws unless it holds an `answer::Line`, which is how
    // `supplyEngine` is built.
    auto& line = std::get<answer::Line>(supplyEngine);
    std::string reply;
    // Time is moved by hand, 10 ms for each request, so the line sees a rising clock and the test
    // never sleeps.
    for (auto& exchange : line.Feed(request, at += std::chrono::milliseconds(10))) {
      // An exchange without a reply adds nothing, so a spoiled reply and an unmatched request both
      // come back as an empty string. The log is what tells them apart.
      if (exchange.reply) reply += *exchange.reply;
      ExchangeRecord record;
      record.exchange = exchange;
      // The engine's answer does not reach the log by itself here. Without this step the `mark`,
      // `exchanges` and `unmatched` commands would have nothing from these requests to report.
      supply->log->Add(record);
    }
    return reply;
  }

  // Declared before the bench, which is built from it, so that it also outlives the bench.
  serial::FakeSerialApi api;
  Bench bench{api, {}};
  // Must stay above the engines: members are initialised in the order they are declared, and both
  // engines take this time as their start.
  Steady::time_point at = Steady::now();
  AnsweringEngine supplyEngine{std::in_place_type<answer::Line>, Rules(), 9600u, 10u, at,
                               std::chrono::system_clock::now()};
  AnsweringEngine meterEngine{std::in_place_type<modbus::ModbusLine>, Meter(),
                              modbus::TimingFor(19200, 11, {}), at,
                              std::chrono::system_clock::now()};
  std::shared_ptr<const BenchLine> supply, meter, scale;
};

struct Case {
  const char* request;
  const char* answer;  // members the answer must have, as JSON
};

// Each request alone on a fresh bench: what it is answered.
TEST_F(BenchTest, EachCommandIsAnsweredAsTheProtocolSays) {
  // The cases run in this order on the one bench of this test, so what an earlier case changes is
  // still there for a later one. `lines` comes before the scale is silenced, and `get` of `volts`
  // before it is set to 12.000. The mark is 0 because no case sends a request through the supply.
  const Case cases[] = {
      {R"({"command":"lines"})",
       R"({"ok":true,"lines":[{"name":"psu","kind":"rules","path":"/dev/psu","virtual":false,
           "silenced":false,"unplugged":false},{"name":"meter","kind":"modbus","path":"/dev/meter",
           "virtual":false,"silenced":false,"unplugged":false},{"name":"scale","kind":"ticks",
           "path":"/dev/scale","virtual":false,"silenced":false,"unplugged":false}]})"},
      {R"({"command":"get","line":"psu"})",
       R"({"ok":true,"values":{"volts":"0.000","output":"0"}})"},
      {R"({"command":"get","line":"psu","name":"volts"})", R"({"ok":true,"value":"0.000"})"},
      {R"({"command":"get","line":"meter","name":"voltage"})", R"({"ok":true,"value":230.0})"},
      {R"({"command":"get","line":"meter","table":"holding","address":11})",
       R"({"ok":true,"value":5})"},
      {R"({"command":"set","line":"psu","values":{"volts":"12.000"}})", R"({"ok":true})"},
      {R"({"command":"set","line":"meter","values":{"voltage":"231.5"}})", R"({"ok":true})"},
      {R"({"command":"fault","line":"psu","fault":"no-reply","count":2})", R"({"ok":true})"},
      {R"({"command":"fault","line":"meter","fault":"exception=6","seconds":1.5})",
       R"({"ok":true})"},
      {R"({"command":"clear","line":"psu"})", R"({"ok":true})"},
      {R"({"command":"silence","line":"scale"})", R"({"ok":true})"},
      {R"({"command":"reset"})", R"({"ok":true})"},
      {R"({"command":"mark","line":"psu"})", R"({"ok":true,"mark":0})"},
      {R"({"command":"exchanges","line":"psu"})", R"({"ok":true,"exchanges":[],"mark":0})"},
      {R"({"command":"unmatched"})", R"({"ok":true,"unmatched":{}})"},
      {R"({"command":"unmatched","line":"meter"})", R"({"ok":true,"unmatched":[]})"},
      // Refused: well-formed, but not for this run.
      {R"({"command":"get","line":"pump"})", R"({"ok":false,"kind":"refused"})"},
      {R"({"command":"get","line":"psu","name":"amps"})", R"({"ok":false,"kind":"refused"})"},
      {R"({"command":"set","line":"psu","values":{"volts":"1","amps":"2"}})",
       R"({"ok":false,"kind":"refused"})"},
      {R"({"command":"fault","line":"psu","fault":"wrong-id"})",
       R"({"ok":false,"kind":"refused"})"},
      {R"({"command":"get","line":"scale"})", R"({"ok":false,"kind":"refused"})"},
      {R"({"command":"unplug","line":"psu"})", R"({"ok":false,"kind":"refused"})"},
      {R"({"command":"set","line":"meter","values":{"voltage":"high"}})",
       R"({"ok":false,"kind":"malformed"})"},
      // Malformed: wrong in itself.
      {R"({"command":"launch"})", R"({"ok":false,"kind":"malformed"})"},
      {R"({"line":"psu"})", R"({"ok":false,"kind":"malformed"})"},
      {R"({"command":7})", R"({"ok":false,"kind":"malformed"})"},
      {R"({"command":"get"})", R"({"ok":false,"kind":"malformed"})"},
      {R"({"command":"get","line":3})", R"({"ok":false,"kind":"malformed"})"},
      {R"({"command":"set","line":"psu"})", R"({"ok":false,"kind":"malformed"})"},
      {R"({"command":"fault","line":"psu"})", R"({"ok":false,"kind":"malformed"})"},
      {R"({"command":"fault","line":"psu","fault":"no-reply","count":1,"seconds":1})",
       R"({"ok":false,"kind":"malformed"})"},
      {R"({"command":"fault","line":"psu","fault":"no-reply","count":0})",
       R"({"ok":false,"kind":"malformed"})"},
      {R"({"command":"exchanges","line":"psu","since":"x"})", R"({"ok":false,"kind":"malformed"})"},
      {R"({"command":"get","line":"meter","table":"holdings","address":0})",
       R"({"ok":false,"kind":"malformed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Json answer = Ask(c.request);
    const Json expected = Json::parse(c.answer);
    // Only the members named in the case are compared. A refusal's case gives just `ok` and
    // `kind`, so the wording of the error can change without touching the table.
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(answer[key], value) << key;
    // Whatever the kind of refusal, it must come with some words for the user.
    if (!answer["ok"].get<bool>()) {
      EXPECT_FALSE(answer["error"].get<std::string>().empty());
    }
  }
}

// What is set holds from the next request; a fault imposed spoils just the replies it is for;
// reset brings the declared state back and forgets what was asked.
TEST_F(BenchTest, SetFaultAndResetActOnTheNextRequests) {
  EXPECT_EQ(Request("VOLT?\n"), "0.000\n");
  ASSERT_EQ(Ask(R"({"command":"set","line":"psu","values":{"volts":"12.500"}})")["ok"], true);
  EXPECT_EQ(Request("VOLT?\n"), "12.500\n");
  // A count of 1 is used up by the next request: that one gets no reply, and the one after it gets
  // 12.500 again, so the fault leaves the value set before it alone.
  ASSERT_EQ(Ask(R"({"command":"fault","line":"psu","fault":"no-reply","count":1})")["ok"], true);
  EXPECT_EQ(Request("VOLT?\n"), "");
  EXPECT_EQ(Request("VOLT?\n"), "12.500\n");
  EXPECT_EQ(Request("CURR?\n"), "");

  const Json mark = Ask(R"({"command":"mark","line":"psu"})");
  // Five requests have been sent by now, and the silenced and the unmatched one count like the
  // others. Asking since 3 therefore leaves the fourth, `VOLT?`, and the fifth, `CURR?`.
  EXPECT_EQ(mark["mark"], 5);
  // Without a line the answer is an object keyed by line name, and a line with nothing unmatched
  // has no entry. With a line, as further down, it is a plain array. The `VOLT?` that got no reply
  // is not listed, since a rule did match it.
  EXPECT_EQ(Ask(R"({"command":"unmatched"})")["unmatched"], Json::parse(R"({"psu":["CURR?"]})"));
  const Json since = Ask(R"({"command":"exchanges","line":"psu","since":3})");
  ASSERT_EQ(since["exchanges"].size(), 2u);
  EXPECT_EQ(since["exchanges"][0]["request"], "VOLT?");
  EXPECT_EQ(since["exchanges"][1]["outcome"], "unmatched");

  ASSERT_EQ(Ask(R"({"command":"reset","line":"psu"})")["ok"], true);
  EXPECT_EQ(Ask(R"({"command":"get","line":"psu","name":"volts"})")["value"], "0.000");
  EXPECT_EQ(Ask(R"({"command":"exchanges","line":"psu"})")["exchanges"], Json::array());
  EXPECT_EQ(Ask(R"({"command":"unmatched","line":"psu"})")["unmatched"], Json::array());
  // Asks the engine itself, so the reset is seen in what the line replies and not just in what
  // `get` reports.
  EXPECT_EQ(Request("VOLT?\n"), "0.000\n");
}

// Silence shows in the lines' list and ends with resume (or a reset).
TEST_F(BenchTest, SilenceIsShownAndResumed) {
  ASSERT_EQ(Ask(R"({"command":"silence","line":"meter"})")["ok"], true);
  // Checked on the control object as well as through `lines`, so that the command's effect and its
  // display are both held to.
  EXPECT_TRUE(meter->control->Silenced());
  EXPECT_EQ(Ask(R"({"command":"lines"})")["lines"][1]["silenced"], true);
  ASSERT_EQ(Ask(R"({"command":"resume","line":"meter"})")["ok"], true);
  EXPECT_FALSE(meter->control->Silenced());
}

// Every command is told to the run's output, a refusal with its words.
TEST_F(BenchTest, EveryCommandIsReported) {
  std::vector<Json> events;
  bench.StopControl();
  ASSERT_EQ(bench.StartControl([&](const nlohmann::ordered_json& event, const std::string&) {
    // The event keeps its members in order, and comparing such objects would depend on that order.
    // Parsing it into a plain Json removes this.
    events.push_back(Json::parse(event.dump()));
  }),
            std::nullopt);  // no folder and no path: no socket, events still told
  Ask(R"({"command":"set","line":"psu","values":{"volts":"1"}})");
  Ask(R"({"command":"get","line":"pump"})");
  // One event for each command, in the order they were asked. The first is compared whole, so the
  // values that were set must not appear in it.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], Json::parse(R"({"control":{"command":"set","line":"psu","ok":true}})"));
  EXPECT_EQ(events[1]["control"]["ok"], false);
  EXPECT_NE(events[1]["control"]["error"].get<std::string>().find("pump"), std::string::npos);
}

}  // namespace
}  // namespace brannoc::cli
