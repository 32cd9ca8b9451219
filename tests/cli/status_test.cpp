// The status server's pieces in-process: the listen address, a line's account and what is failing,
// and the metrics text made of them. The server itself is tried from outside in tests/watch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>

#include "cli/options/rig_file.h"
#include "cli/status/line_watch.h"
#include "cli/status/status_server.h"
#include "cli/status/status_texts.h"

namespace brannoc::cli {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// The refused texts set port to 0 as filler: a null host ends the check before port is read. In
// the accepted case "0" the zero is compared, so port 0 counts as a valid port to listen on.
struct ListenCase {
  const char* text;
  const char* host;  // nullptr: refused
  int port;
};

TEST(ListenAddressTest, PortAloneIsLoopbackAndOtherAddressesAreSpelledOut) {
  const ListenCase cases[] = {
      {"9100", "127.0.0.1", 9100},
      {"0", "127.0.0.1", 0},
      {"0.0.0.0:9100", "0.0.0.0", 9100},
      {"192.168.1.20:80", "192.168.1.20", 80},
      {"[::1]:9100", "::1", 9100},
      {"[::]:65535", "::", 65535},
      {"", nullptr, 0},
      {"65536", nullptr, 0},
      {"-1", nullptr, 0},
      {"localhost:9100", nullptr, 0},
      {"1.2.3:80", nullptr, 0},
      {"1.2.3.256:80", nullptr, 0},
      {"::1:9100", nullptr, 0},
      {"[::1]", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:9100x", nullptr, 0},
  };
  for (const ListenCase& c : cases) {
    const auto parsed = ParseListenAddress(c.text);
    // Refusals leave the loop body here, because std::get<ListenAddress> further down would throw
    // on a variant that holds the error.
    if (c.host == nullptr) {
      EXPECT_TRUE(std::holds_alternative<ListenTextError>(parsed)) << c.text;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ListenAddress>(parsed)) << c.text;
    // The parentheses around the braced value are needed: without them the preprocessor would
    // split the macro's arguments at the comma between host and port.
    EXPECT_EQ(std::get<ListenAddress>(parsed), (ListenAddress{c.host, c.port})) << c.text;
  }
}

TEST(ListenAddressTest, RigFileKeyTakesWhatTheOptionTakesAndRefusesAtItsLine) {
  // The listen key has to go before this text, since in TOML a key written after the [[line]]
  // header belongs to that table and not to the file's top level.
  const std::string line = "[[line]]\nname = \"a\"\nport = \"/dev/null\"\nevery = \"1s\"\n";
  const auto port = ParseRig("listen = 9100\n" + line);
  ASSERT_TRUE(std::holds_alternative<Rig>(port));
  EXPECT_EQ(std::get<Rig>(port).listen, (ListenAddress{"127.0.0.1", 9100}));
  const auto none = ParseRig(line);
  ASSERT_TRUE(std::holds_alternative<Rig>(none));
  // A rig file without the key still parses; its listen is simply empty, so no default address is
  // filled in.
  EXPECT_FALSE(std::get<Rig>(none).listen);

  const auto refused = ParseRig("# status\nlisten = \"example.org:80\"\n" + line);
  ASSERT_TRUE(std::holds_alternative<FileError>(refused));
  EXPECT_EQ(std::get<FileError>(refused).line, 2u);
  EXPECT_TRUE(std::get<FileError>(refused).message.starts_with("listen: 'example.org:80'"))
      << std::get<FileError>(refused).message;
}

// Builds a record with only the fields the watch tests vary. The duration is fixed at 2 ms; a
// period of nullopt stands for a tick with no measured distance to the one before it. Lateness
// keeps its default, and the replay test sets it afterwards.
TickRecord Tick(TickResult result, std::size_t bytes,
                std::optional<std::chrono::nanoseconds> period, system_clock::time_point at) {
  TickRecord record;
  record.outcome.result = result;
  record.outcome.startedAt = at;
  record.outcome.bytesWritten = bytes;
  record.duration = 2ms;
  record.period = period;
  return record;
}

WatchedLine Line(system_clock::time_point since) {
  return WatchedLine{.name = "scale \"1\"\\",
                     .port = "/dev/ttyUSB0",
                     .baud = "9600",
                     .frame = "8N1",
                     .message = "Dravel",
                     .interval = 100ms,
                     .since = since};
}

TEST(LineWatchTest, FailingWhenTheLastTickFailedOrNothingWasSentForThreeIntervals) {
  const system_clock::time_point t0 = system_clock::now();
  struct Case {
    const char* name;
    std::vector<TickResult> ticks;  // one every 100 ms from t0
    std::chrono::milliseconds now;  // after t0
    bool failing;
  };
  // With no tick at all the wait counts from since: 250 ms is under the 300 ms limit, 350 ms is
  // over it. In the last case the ticks start at 0, 100, 200 and 300 ms; the newest is only 50 ms
  // old at 350 ms, but the last one sent is 350 ms old, so skipped ticks do not reset the wait. A
  // failed last tick counts at once, and a later sent one clears it.
  const Case cases[] = {
      {"started, nothing due yet", {}, 250ms, false},
      {"started, nothing sent for three intervals", {}, 350ms, true},
      {"sent just now", {TickResult::Sent, TickResult::Sent}, 150ms, false},
      {"the last tick failed", {TickResult::Sent, TickResult::FarEndStalled}, 150ms, true},
      {"failed, then sent", {TickResult::PortBusy, TickResult::Sent}, 150ms, false},
      {"skipped for three intervals",
       {TickResult::Sent, TickResult::Skipped, TickResult::Skipped, TickResult::Skipped},
       350ms,
       true},
  };
  for (const Case& c : cases) {
    LineWatch watch(Line(t0));
    for (std::size_t i = 0; i < c.ticks.size(); ++i)
      watch.Record(Tick(c.ticks[i], 0, std::nullopt, t0 + i * 100ms));
    // Publishing comes after the last record and before State() is read, also for the cases
    // without ticks, so the state that is dereferenced covers everything recorded.
    watch.Publish();
    EXPECT_EQ(Failing(watch.Line(), *watch.State(), t0 + c.now), c.failing) << c.name;
  }
}

TEST(MetricsTextTest, CountsByResultCumulativeHistogramsAndEscapedLabels) {
  Watchboard board;
  const system_clock::time_point t0 = system_clock::now();
  const auto watch = board.Add(Line(t0));
  // The first tick has no predecessor and so no period. Together the four ticks give two period
  // errors, 0.3 ms and 1 ms against the 100 ms interval.
  watch->Record(Tick(TickResult::Sent, 116, std::nullopt, t0));
  watch->Record(Tick(TickResult::Sent, 116, 100'300us, t0 + 100ms));         // 0.3 ms off
  watch->Record(Tick(TickResult::FarEndStalled, 40, 99'000us, t0 + 200ms));  // 1 ms off
  // The skipped tick carries a duration too, yet the duration count expected below is 3: only the
  // two sent ticks and the failed one are counted there.
  watch->Record(Tick(TickResult::Skipped, 0, std::nullopt, t0 + 300ms));
  watch->Publish();

  const std::string text = MetricsText(TakeSnapshot(board));
  const std::string labels = R"(line="scale \"1\"\\",port="/dev/ttyUSB0")";
  // Bytes add up to 116 + 116 + 40 = 272, so what a failed tick managed to write is included. A
  // result that did not occur, port-busy, still has a sample with 0. Buckets are cumulative with
  // an inclusive upper bound: 0.3 ms first shows at le 0.0005, and the error of exactly 1 ms is
  // already in le 0.001, making 2.
  const std::string expectedLines[] = {
      "# TYPE brannoc_ticks_total counter\n",
      "brannoc_ticks_total{" + labels + R"(,result="sent"} 2)" + "\n",
      "brannoc_ticks_total{" + labels + R"(,result="skipped"} 1)" + "\n",
      "brannoc_ticks_total{" + labels + R"(,result="far-end-stalled"} 1)" + "\n",
      "brannoc_ticks_total{" + labels + R"(,result="port-busy"} 0)" + "\n",
      "brannoc_sent_bytes_total{" + labels + "} 272\n",
      "# TYPE brannoc_period_error_seconds histogram\n",
      "brannoc_period_error_seconds_bucket{" + labels + R"(,le="0.0001"} 0)" + "\n",
      "brannoc_period_error_seconds_bucket{" + labels + R"(,le="0.0005"} 1)" + "\n",
      "brannoc_period_error_seconds_bucket{" + labels + R"(,le="0.001"} 2)" + "\n",
      "brannoc_period_error_seconds_bucket{" + labels + R"(,le="+Inf"} 2)" + "\n",
      "brannoc_period_error_seconds_count{" + labels + "} 2\n",
      "brannoc_tick_duration_seconds_count{" + labels + "} 3\n",
      "brannoc_line_interval_seconds{" + labels + "} 0.1\n",
      "brannoc_line_info{" + labels + R"(,baud="9600",frame="8N1",message="Dravel",rules=""} 1)" +
          "\n",
      "# TYPE process_cpu_seconds_total counter\n",
  };
  for (const std::string& expected : expectedLines)
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nnot in\n" << text;
  // Every family is announced once, and every sample belongs to the family announced before it.
  std::regex sample(R"(^([a-z_]+?)(_bucket|_sum|_count)?(\{.*\})? \S+$)");
  // Holds the name from the latest TYPE line; the samples that follow are checked against it until
  // the next one replaces it.
  std::string family;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The name starts at offset 7, right after "# TYPE ", and ends at the next space. For
    // brannoc_ticks_total that space is at 26, which gives a length of 19.
    if (line.starts_with("# TYPE ")) family = line.substr(7, line.find(' ', 7) - 7);
    if (line.starts_with("#")) continue;
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(line, parts, sample)) << line;
    // The lazy first group leaves _bucket, _sum or _count to the second, so a histogram's samples
    // match their family's bare name. The other two tests accept a family whose own name ends in
    // such a suffix and would be cut short by the pattern.
    EXPECT_TRUE(parts[1] == family || line.starts_with(family + "{") ||
                line.starts_with(family + " "))
        << line << " under " << family;
  }
}

// A replay line has no interval: it is failing after a stretch derived from its capture, and its
// metrics and status carry its lateness, no period error and no interval.
TEST(LineWatchTest, AReplayLineIsWatchedByItsCaptureNotByAnInterval) {
  Replay replay;
  replay.path = "/srv/scale.jsonl";
  replay.facts.longestGap = 4s;
  replay.speed = 2;
  // An interval is set here although the replay is what counts: the watched line must come out
  // without one.
  const Schedule schedule{
      .interval = 1000ms, .count = {}, .length = {}, .start = {}, .replay = replay};
  const WatchedLine line = Watched("scale", ValuesFor("/dev/ttyUSB0"), schedule);
  EXPECT_FALSE(line.interval);
  EXPECT_EQ(line.message, "replay scale.jsonl");
  EXPECT_EQ(line.replayQuiet, 6s) << "three times the longest gap, at the replay's speed";
  // Three times 100 ms at speed 2 is only 150 ms, so the floor takes over. With the loop, its 10 s
  // gap replaces the longest gap: 3 * 10 s / 2 = 15 s. These changes touch the local replay; line
  // was made earlier and keeps its 6 s.
  replay.facts.longestGap = 100ms;
  EXPECT_EQ(ReplayQuietLimit(replay), kReplayQuietFloor);
  replay.loop = true;
  replay.facts.loopGap = 10s;
  EXPECT_EQ(ReplayQuietLimit(replay), 15s) << "with a loop, the gap between rounds counts";

  Watchboard board;
  const auto watch = board.Add(line);
  const system_clock::time_point t0 = line.since;
  // The ticks are sent at 0 s and 2 s, so the quiet time runs from 2 s. The checks below look 5 s
  // and 7 s later, on either side of the 6 s limit.
  for (int i = 0; i < 2; ++i) {
    TickRecord record = Tick(TickResult::Sent, 10, std::nullopt, t0 + i * 2s);
    record.lateness = i == 0 ? 200us : 3ms;
    watch->Record(record);
  }
  watch->Publish();
  EXPECT_FALSE(Failing(watch->Line(), *watch->State(), t0 + 2s + 5s));
  EXPECT_TRUE(Failing(watch->Line(), *watch->State(), t0 + 2s + 7s));

  const StatusSnapshot snapshot = TakeSnapshot(board);
  const std::string metrics = MetricsText(snapshot);
  const std::string labels = R"(line="scale",port="/dev/ttyUSB0")";
  // The lateness of 0.2 ms falls under le 0.00025 and the 3 ms one under le 0.005, where the
  // cumulative count reaches 2.
  for (const std::string& expected :
       {"brannoc_replay_lateness_seconds_bucket{" + labels + R"(,le="0.00025"} 1)",
        "brannoc_replay_lateness_seconds_bucket{" + labels + R"(,le="0.005"} 2)",
        "brannoc_replay_lateness_seconds_count{" + labels + "} 2"})
    EXPECT_NE(metrics.find(expected), std::string::npos) << expected << "\nnot in\n" << metrics;
  // The names are searched up to the end of the labels, without a value, so even a sample of 0
  // would fail the check.
  for (const std::string& absent :
       {"brannoc_period_error_seconds_count{" + labels, "brannoc_line_interval_seconds{" + labels})
    EXPECT_EQ(metrics.find(absent), std::string::npos) << absent;
  const std::string json = StatusJson(snapshot);
  EXPECT_NE(json.find(R"("interval_ms":null)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("period_errors_ms":[])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("lateness_ms":[0.2,3.0])"), std::string::npos) << json;
}

// An answering line's exchanges: a rule whose pattern gave up for too much work is counted by
// name in /metrics and /status.json, beside the requests by rule and outcome.
TEST(LineWatchTest, RulesStoppedForTooMuchWorkAreCountedByName) {
  Watchboard board;
  const auto watch =
      board.Add(WatchedAnswering("bench", ValuesFor("/dev/ttyUSB0"), "psu.toml", std::nullopt));
  // One exchange is reported twice, with index 0 and 1, so the count of 2 shows that the same rule
  // name adds up across requests.
  answer::Exchange skipped;
  skipped.request = "aaaa";
  skipped.tooComplex = {"hostile"};
  watch->Exchange({.index = 0,
                   .exchange = skipped,
                   .arrivedAt = {},
                   .turnaround = {},
                   .write = {},
                   .unsent = false});
  watch->Exchange({.index = 1,
                   .exchange = skipped,
                   .arrivedAt = {},
                   .turnaround = {},
                   .write = {},
                   .unsent = false});
  const StatusSnapshot snapshot = TakeSnapshot(board);
  const std::string metrics = MetricsText(snapshot);
  const std::string sample =
      R"(brannoc_rule_too_complex_total{line="bench",port="/dev/ttyUSB0",rule="hostile"} 2)";
  EXPECT_NE(metrics.find(sample), std::string::npos) << metrics;
  const auto status = nlohmann::json::parse(StatusJson(snapshot));
  EXPECT_EQ(status["lines"][0]["answers"]["too_complex"]["hostile"], 2) << status.dump();
}

}  // namespace
}  // namespace brannoc::cli
