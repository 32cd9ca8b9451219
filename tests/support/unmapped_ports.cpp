// Points every port a test could name at a path that does not exist, before any test runs, so
// that no tick ever falls back to the machine's real /dev/ttyS* (ttyS0 can be the console).
// Tests that want a port map it to their own pseudo-terminal (PtyPair::MapAs), which gives it
// back when it goes.
#include <gtest/gtest.h>

#include "tests/support/pty_pair.h"

namespace {

class UnmappedPorts : public testing::Environment {
 public:
  void SetUp() override { brannoc::test::UnmapAllPorts(); }
};

// Also done at load time, so that nothing in this program can reach a real port even before the
// test environment is set up.
const bool kUnmappedAtLoad = (brannoc::test::UnmapAllPorts(), true);
testing::Environment* const kEnvironment = testing::AddGlobalTestEnvironment(new UnmappedPorts);

}  // namespace
