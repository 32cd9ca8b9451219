// brannoc-cli monitor --virtual, run as a user runs it, fed by the core's own ticks.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/program_run.h"
#include "tests/support/tick_settings.h"
#include "transmit/tick.h"

namespace brannoc::test {
namespace {

using Json = nlohmann::json;

TEST(MonitorProgramTest, NamesEachSampleMessageSentToTheVirtualLineAndRemovesItAtTheEnd) {
  char folderTemplate[] = "/tmp/brannoc-monitor-test-XXXXXX";
  ASSERT_NE(::mkdtemp(folderTemplate), nullptr);
  const std::filesystem::path folder = folderTemplate;
  // The child inherits it; in a fresh folder the first line is line1.
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  ProgramRun monitor(BRANNOC_CLI_PROGRAM, {"monitor", "--virtual", "--json"});
  ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(monitor.WaitForLines(1));
  const std::filesystem::path line = folder / "brannoc" / "line1";
  ASSERT_TRUE(std::filesystem::is_symlink(line));

  SenderState state;
  state.sending = true;
  TickSettings settings;
  settings.port = line.string();
  for (int format : {Dravel, Vesk, Zobrin}) {
    settings.format = format;
    RunTick(settings, state);
    // Well beyond the 5 ms quiet gap, so each tick is a message of its own.
    ::usleep(100'000);
  }
  monitor.Signal(SIGTERM);
  const ProgramRun::Result result = monitor.Finish();

  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(line)));
  std::istringstream out(result.out);
  std::string text;
  ASSERT_TRUE(std::getline(out, text));
  EXPECT_EQ(Json::parse(text).at("virtual_line"), line.string());
  std::vector<std::string> names;
  while (std::getline(out, text)) {
    const Json message = Json::parse(text);
    EXPECT_EQ(message.at("match"), "exact") << text;
    names.push_back(message.at("name").is_string() ? message.at("name").get<std::string>() : "?");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Dravel", "Vesk", "Zobrin"}));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace brannoc::test
