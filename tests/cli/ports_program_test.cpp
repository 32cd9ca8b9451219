// brannoc-cli ports, run as a user runs it: the listing, and where the COM names lead.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/support/program_run.h"
#include "tests/support/pty_pair.h"

namespace brannoc::test {
namespace {

using Json = nlohmann::json;

// Runs the ports command as a child process and checks its JSON and its table against a known
// mapping. The fixture maps a pseudo-terminal as COM1, then watches its device for opens, and
// after each test the watch has to be empty. A test body must therefore not open that device
// itself.
const std::string kProgram = BRANNOC_CLI_PROGRAM;

class PortsProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    pty.MapAs('1');
    watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The watch records opens from here on, so those made while the pair was constructed don't
    // count.
    ASSERT_GE(::inotify_add_watch(watch_, pty.SlavePath().c_str(), IN_OPEN), 0);
  }
  void TearDown() override {
    char events[4096];
    // With IN_NONBLOCK an empty queue makes read return -1 at once; a blocking read would hang
    // here whenever the test goes well.
    EXPECT_LE(::read(watch_, events, sizeof events), 0) << "the listing opened a port";
    ::close(watch_);
  }

  PtyPair pty;

 private:
  int watch_ = -1;
};

TEST_F(PortsProgramTest, JsonListsTheDevicesAndWhereEachComNameLeads) {
  ProgramRun run(kProgram, {"ports", "--json"});
  const ProgramRun::Result result = run.Finish();
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const Json listing = Json::parse(result.out);

  ASSERT_TRUE(listing["devices"].is_array());
  // Which devices exist depends on the machine, so just the form of each entry is checked, and an
  // empty list passes.
  for (const Json& device : listing["devices"]) {
    EXPECT_TRUE(device["device"].get<std::string>().starts_with("/dev/")) << device;
    EXPECT_TRUE(device.contains("kind") && device.contains("by_id")) << device;
  }
  const Json& com = listing["com_ports"];
  ASSERT_EQ(com.size(), 9u);
  EXPECT_EQ(com[0], (Json{{"name", "COM1"},
                          {"device", pty.SlavePath()},
                          {"source", "BRANNOC_COM1"},
                          {"present", true},
                          {"console", false}}));
  EXPECT_EQ(com[8], (Json{{"name", "COM9"},
                          {"device", kUnmappedDevice},
                          {"source", "BRANNOC_COM9"},
                          {"present", false},
                          {"console", false}}));
}

TEST_F(PortsProgramTest, TableShowsTheComNamesForPeople) {
  ProgramRun run(kProgram, {"ports"});
  const ProgramRun::Result result = run.Finish();
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("Serial devices:\n")) << result.out;
  const std::size_t com = result.out.find("\nCOM names:\n");
  ASSERT_NE(com, std::string::npos) << result.out;
  // The heading with its two newlines is 12 characters, so this cuts out the first row after it,
  // without its newline.
  const std::string com1 = result.out.substr(com + 12, result.out.find('\n', com + 12) - com - 12);
  EXPECT_TRUE(com1.starts_with("  COM1  " + pty.SlavePath() + " ")) << com1;
  EXPECT_TRUE(com1.ends_with(" BRANNOC_COM1  present")) << com1;  // not the console
}

}  // namespace
}  // namespace brannoc::test
