// brannoc-cli control: the words it turns into a request, the answer it prints, and the program
// itself asking a server started here.
#include "cli/commands/control_command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/control/control_server.h"
#include "tests/support/program_run.h"
#include "tests/support/unique_dir.h"

namespace brannoc::cli {
namespace {

using Json = nlohmann::ordered_json;

// Three tests follow a command from its words to its exit status, each walking a table of cases.
// ControlRequest turns the words into either a JSON object or a refusal string, and the first two
// tests take one alternative each. ReadableAnswer and ControlExitStatus are then fed parsed
// answers directly, with no socket involved. The last test runs the real program against an
// in-process server whose handler counts its calls, so it also shows which mistakes are caught
// before anything is sent. The tests share no state.
TEST(ControlRequestTest, WordsBecomeTheRequestTheirCommandTakes) {
  struct Case {
    std::vector<std::string> words;
    const char* request;
  };
  // Values stay strings when they are a line's state, so "12.000" keeps its zeros, but become
  // numbers for a cell or an option: address=3 gives 3 once table= is there. Only the first '='
  // splits a pair, so mode=a=b sets mode to "a=b".
  const Case cases[] = {
      {{"lines"}, R"({"command":"lines"})"},
      {{"get", "psu"}, R"({"command":"get","line":"psu"})"},
      {{"get", "psu", "volts"}, R"({"command":"get","line":"psu","name":"volts"})"},
      {{"get", "meter", "table=holding", "address=3", "slave=7"},
       R"({"command":"get","line":"meter","table":"holding","address":3,"slave":7})"},
      {{"set", "psu", "volts=12.000", "amps=1.5"},
       R"({"command":"set","line":"psu","values":{"volts":"12.000","amps":"1.5"}})"},
      // Without table=, address= and value= are a rules line's state values like any other.
      {{"set", "psu", "address=3", "value=x"},
       R"({"command":"set","line":"psu","values":{"address":"3","value":"x"}})"},
      {{"set", "psu", "mode=a=b", "empty="},
       R"({"command":"set","line":"psu","values":{"mode":"a=b","empty":""}})"},
      {{"set", "meter", "table=holding", "address=3", "value=1234"},
       R"({"command":"set","line":"meter","table":"holding","address":3,"value":1234})"},
      {{"set", "meter", "table=coils", "address=0", "value=-1", "slave=2"},
       R"({"command":"set","line":"meter","table":"coils","address":0,"value":-1,"slave":2})"},
      {{"fault", "psu", "no-reply", "count=2"},
       R"({"command":"fault","line":"psu","fault":"no-reply","count":2})"},
      {{"fault", "psu", "late=200ms", "seconds=3"},
       R"({"command":"fault","line":"psu","fault":"late=200ms","seconds":3})"},
      {{"fault", "meter", "exception=6"},
       R"({"command":"fault","line":"meter","fault":"exception=6"})"},
      {{"clear", "psu"}, R"({"command":"clear","line":"psu"})"},
      {{"silence", "psu"}, R"({"command":"silence","line":"psu"})"},
      {{"resume", "psu"}, R"({"command":"resume","line":"psu"})"},
      {{"unplug", "psu", "seconds=0.5"}, R"({"command":"unplug","line":"psu","seconds":0.5})"},
      {{"unplug", "psu"}, R"({"command":"unplug","line":"psu"})"},
      {{"reset"}, R"({"command":"reset"})"},
      {{"reset", "psu"}, R"({"command":"reset","line":"psu"})"},
      {{"mark", "psu"}, R"({"command":"mark","line":"psu"})"},
      {{"exchanges", "psu", "since=4"}, R"({"command":"exchanges","line":"psu","since":4})"},
      {{"unmatched"}, R"({"command":"unmatched"})"},
      {{"unmatched", "psu"}, R"({"command":"unmatched","line":"psu"})"},
  };
  for (const Case& c : cases) {
    const auto request = ControlRequest(c.words);
    // The streamed std::get runs only when the assertion fails, when the variant does hold the
    // string; on success it would throw.
    ASSERT_TRUE(std::holds_alternative<Json>(request))
        << c.request << ": " << std::get<std::string>(request);
    // Comparing the dumped text checks key order and value types too: "3" and 3 differ, and the
    // ordered JSON writes its keys as they were inserted.
    EXPECT_EQ(std::get<Json>(request).dump(), c.request);
  }
}

TEST(ControlRequestTest, ACommandTheRunCouldNotTakeIsRefusedHereInWords) {
  struct Case {
    std::vector<std::string> words;
    const char* words_;  // in the refusal
  };
  // A word with '=' is not taken for a line, so "fault count=2" lacks its line. In the fault's
  // place it depends on the key: late=200ms and exception=6 are faults, while count=2 is an option
  // and leaves the fault missing.
  const Case cases[] = {
      {{}, "name a command: lines, get, set"},
      {{"volts"}, "'volts' is no command; the commands are lines, get"},
      {{"get"}, "get needs a line; get LINE"},
      {{"fault", "psu"}, "fault needs a fault; fault LINE FAULT"},
      {{"fault", "psu", "count=2"}, "fault needs a fault"},
      {{"fault", "count=2"}, "fault needs a line"},
      {{"set", "volts=1"}, "set needs a line"},
      {{"lines", "psu"}, "'psu' is not KEY=VALUE; lines"},
      {{"clear", "psu", "now"}, "'now' is not KEY=VALUE"},
      {{"fault", "psu", "no-reply", "count=two"}, "count takes a whole number from 0"},
      {{"fault", "psu", "no-reply", "count=-1"}, "count takes a whole number from 0"},
      {{"fault", "psu", "no-reply", "cont=2"}, "fault takes no cont="},
      {{"fault", "psu", "no-reply", "count=1", "count=2"}, "'count' is given twice"},
      {{"unplug", "psu", "seconds=-1"}, "seconds takes a number of seconds from 0"},
      {{"unplug", "psu", "seconds=inf"}, "seconds takes a number of seconds"},
      {{"unplug", "psu", "seconds=1s"}, "seconds takes a number of seconds"},
      {{"exchanges", "psu", "since=1.5"}, "since takes a whole number"},
      {{"get", "meter", "table=holding"}, "a cell needs address="},
      {{"get", "meter", "table=holding", "address=x"}, "address takes a whole number"},
      {{"set", "psu"}, "set needs NAME=VALUE pairs or a cell"},
      {{"set", "meter", "table=holding", "address=3"}, "a cell needs value="},
      {{"set", "meter", "table=holding", "address=3", "value=1", "volts=2"}, "set takes no volts="},
      {{"set", "psu", "=3"}, "'=3' is not KEY=VALUE"},
  };
  for (const Case& c : cases) {
    const auto request = ControlRequest(c.words);
    ASSERT_TRUE(std::holds_alternative<std::string>(request)) << std::get<Json>(request).dump();
    // Only a part of the message is matched, so each row holds just the words that tell its
    // refusal from the others.
    EXPECT_NE(std::get<std::string>(request).find(c.words_), std::string::npos)
        << std::get<std::string>(request);
  }
}

TEST(ControlAnswerTextTest, AnswersReadAsTextAndTheirExitStatus) {
  struct Case {
    const char* answer;
    const char* text;
    int status;
  };
  // Table columns are as wide as their longest cell plus two spaces: "meter" has 5 letters, so
  // "name" is padded to 7. The last column gets no padding. Exchanges hold nested objects and are
  // printed as one line of JSON each. A refused answer ends with 1, a malformed one with 2.
  const Case cases[] = {
      {R"({"ok":true,"id":3})", "ok\n", 0},
      {R"({"ok":true,"value":"12.000"})", "value: 12.000\n", 0},
      {R"({"ok":true,"values":{"volts":"12.000","amps":"1.5"}})",
       "values:\n  volts: 12.000\n  amps: 1.5\n", 0},
      {R"({"ok":true,"lines":[{"name":"psu","kind":"rules","virtual":true},)"
       R"({"name":"meter","kind":"modbus","virtual":false}]})",
       "lines:\n  name   kind    virtual\n  psu    rules   true\n  meter  modbus  false\n", 0},
      {R"({"ok":true,"unmatched":["VOLT?","*IDN"]})", "unmatched:\n  VOLT?\n  *IDN\n", 0},
      {R"({"ok":true,"exchanges":[{"request":"A","reply":{"text":"B"}}],"mark":5})",
       "exchanges:\n  {\"request\":\"A\",\"reply\":{\"text\":\"B\"}}\nmark: 5\n", 0},
      {R"({"ok":false,"kind":"refused","error":"no line 'psx'"})", "refused: no line 'psx'\n", 1},
      {R"({"ok":false,"kind":"malformed","error":"unknown command"})",
       "malformed: unknown command\n", 2},
  };
  for (const Case& c : cases) {
    // Json is the ordered kind here, so the text lists members in the order the answer gave them,
    // volts before amps.
    const Json answer = Json::parse(c.answer);
    EXPECT_EQ(ReadableAnswer(answer), c.text) << c.answer;
    EXPECT_EQ(ControlExitStatus(answer), c.status) << c.answer;
  }
}

TEST(ControlProgramTest, TheProgramAsksARunAndEndsWithTheAnswersStatus) {
  const std::filesystem::path dir = test::MakeUniqueDir("brannoc-control-program");
  const std::string path = (dir / "control").string();
  // Atomic because the handler runs while this thread waits for the program to finish. Declared
  // before the server, whose handler refers to it, so that it outlives the server even when an
  // assertion leaves the test early.
  std::atomic<int> asked = 0;
  // A run of this test's own: line "psx" is unknown, "bad" is malformed, others are echoed.
  auto started = StartControlServer(path, [&asked](const nlohmann::json& request) -> Json {
    ++asked;
    const std::string line = request.value("line", "");
    if (line == "psx") return FailedAnswer("refused", "no line 'psx' in this run");
    if (line == "bad") return FailedAnswer("malformed", "volts wants a number");
    // The dump and parse turn the handler's sorted JSON into the ordered type the answer needs;
    // the order of names stays the sorted one.
    return {{"ok", true}, {"request", Json::parse(request.dump())}};
  });
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ControlServer>>(started));

  struct Case {
    std::vector<std::string> arguments;  // after "control"
    int status;
    const char* out;  // the whole of standard output
    const char* err;  // in standard error
    // Whether the request reaches the handler; false where the words are refused first or no
    // server is at the path.
    bool asks;
  };
  // With --json even a failed answer goes to standard output as JSON, still with its own exit
  // status; without it the refusal goes to standard error. The option is taken before or after the
  // command's words. A socket that cannot be reached ends with 1, like a refusal, and words that
  // make no request end with 2.
  const Case cases[] = {
      {{path, "fault", "psu", "no-reply", "count=2", "--json"},
       0,
       // The handler's request keeps its names in order of their own.
       R"({"ok":true,"request":{"command":"fault","count":2,"fault":"no-reply","line":"psu"}})"
       "\n",
       "",
       true},
      {{path, "mark", "psu"}, 0, "request:\n  command: mark\n  line: psu\n", "", true},
      {{path, "clear", "psx"}, 1, "", "refused: no line 'psx' in this run", true},
      {{path, "--json", "set", "bad", "volts=x"},
       2,
       R"({"ok":false,"kind":"malformed","error":"volts wants a number"})"
       "\n",
       "",
       true},
      {{path, "volts"}, 2, "", "'volts' is no command", false},
      {{path, "fault", "psu"}, 2, "", "fault needs a fault", false},
      {{(dir / "none").string(), "lines"}, 1, "", "cannot reach the control socket", false},
  };
  for (const Case& c : cases) {
    // The count runs on over all rows, so each row is judged by its increase.
    const int before = asked;
    std::vector<std::string> arguments{"control"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    test::ProgramRun run(BRANNOC_CLI_PROGRAM, arguments);
    const test::ProgramRun::Result result = run.Finish();
    // The messages name a row by its second argument, so every row needs at least two.
    EXPECT_EQ(result.exitStatus, c.status) << c.arguments[1] << ": " << result.err;
    EXPECT_EQ(result.out, c.out) << c.arguments[1];
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    EXPECT_EQ(asked - before, c.asks ? 1 : 0) << c.arguments[1];
  }
  // Replacing the variant's value destroys the server, which stops it and removes its socket node
  // before the folder is deleted.
  started = ControlFailure{};
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brannoc::cli
