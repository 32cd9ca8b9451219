// What a tick and a run's summary look like, for people and for machines.
#include "cli/running/tick_report.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <vector>

#include "cli/process/json_text.h"

namespace brannoc::cli {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The record most tests start from. Its index is zero-based and comes out as tick 3 in the JSON,
// and the 120 us between due and started become 40.12 against 40.0 ms. startedAt is the real
// clock, so the tests can check only the form of a printed time, not its value.
TickRecord SentRecord() {
  TickRecord record;
  record.index = 2;
  record.due = 40ms;
  record.started = 40ms + 120us;
  TickOutcome& o = record.outcome;
  o.result = TickResult::Sent;
  o.startedAt = std::chrono::system_clock::now();
  o.line = {.portName = "COM1",
            .baudRate = 9600,
            .frame = {.dataBits = 7, .parity = serial::EVENPARITY, .stopBits = 1}};
  o.device = "/dev/ttyUSB0";
  o.bytesTotal = o.bytesWritten = 116;
  o.elapsed = 121500us;
  return record;
}

// Changes only what differs from a sent tick, so port, frame, due time and bytesTotal stay as they
// were. The error holds the kind, the code, the system's text and the advice, in that order; the
// JSON puts the advice beside the error object instead of in it.
TickRecord BusyRecord() {
  TickRecord record = SentRecord();
  TickOutcome& o = record.outcome;
  o.result = TickResult::PortBusy;
  o.bytesWritten = 0;
  o.failedCall = SerialCall::CreateFileA;
  o.error = {serial::FailureKind::Busy, serial::ERROR_SHARING_VIOLATION, "Device or resource busy",
             "/dev/ttyUSB0 is held by minicom (PID 7)"};
  return record;
}

TEST(TickReportTest, TextLineIsTheLocalTimeAndTheStatusLinesWords) {
  const TickRecord record = SentRecord();
  const std::string line = TickLine(record);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d .*)"))) << line;
  // The time takes 12 characters, as in 12:34:56.789, and a space follows; from offset 13 on, the
  // line must equal the outcome's description.
  EXPECT_EQ(line.substr(13), Describe(record.outcome));
}

TEST(TickReportTest, JsonHoldsTheOutcomeForMachines) {
  const Json sent = TickJson(SentRecord());
  EXPECT_EQ(sent["tick"], 3);
  EXPECT_EQ(sent["outcome"], "sent");
  EXPECT_EQ(sent["failed"], false);
  EXPECT_EQ(sent["scheduled_ms"], 40.0);
  EXPECT_EQ(sent["started_ms"], 40.12);
  EXPECT_EQ(sent["port"], "COM1");
  EXPECT_EQ(sent["device"], "/dev/ttyUSB0");
  EXPECT_EQ(sent["baud"], 9600);
  EXPECT_EQ(sent["frame"], "7E1");
  EXPECT_EQ(sent["bytes_written"], 116);
  EXPECT_EQ(sent["on_wire_ms"], 121.5);
  EXPECT_TRUE(std::regex_match(sent["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
  EXPECT_FALSE(sent.contains("error"));

  const Json busy = TickJson(BusyRecord());
  EXPECT_EQ(busy["outcome"], "port-busy");
  EXPECT_EQ(busy["failed"], true);
  // BusyRecord() is called again here and reads the clock anew, so the two texts can agree only as
  // long as Describe leaves the start time out.
  EXPECT_EQ(busy["message"], Describe(BusyRecord().outcome));
  EXPECT_EQ(busy["error"],
            (Json{{"call", "CreateFileA"}, {"code", 32}, {"text", "Device or resource busy"}}));
  EXPECT_EQ(busy["advice"], "/dev/ttyUSB0 is held by minicom (PID 7)");
}

TEST(TickReportTest, PrinterWritesJsonEvenForTextsThatAreNotUtf8) {
  TickRecord record = BusyRecord();
  record.outcome.result = TickResult::FileUnreadable;
  record.outcome.detail = "/tmp/r\xe9sum\xe9.bin";  // a Latin-1 file name
  std::ostringstream out;
  TickPrinter printer(OutputMode::Json, out);
  printer.Tick(record);
  // Parsing is the real check: the library's parser throws on invalid UTF-8, and on anything left
  // after the first value, so the tick must be printed as exactly one valid document.
  const Json parsed = Json::parse(out.str());
  EXPECT_EQ(parsed["outcome"], "file-unreadable");
  // Only the part before the first replaced byte is compared; what such bytes turn into is checked
  // in the JsonText test.
  EXPECT_NE(parsed["detail"].get<std::string>().find("/tmp/r"), std::string::npos);
}

// Bytes that are not UTF-8 become U+FFFD, in a metric label as inside a JSON string; the rest is
// kept as it is.
TEST(JsonTextTest, WhatIsNotUtf8BecomesTheReplacementCharacterEverywhere) {
  struct Case {
    std::string text;
    std::string valid;
  };
  // EF BF BD is U+FFFD in UTF-8. Two bytes that can't start a character give two replacements,
  // while the two bytes of one unfinished character give a single one. Quotes, backslashes and
  // control characters pass unchanged, since escaping is not part of this step.
  const Case cases[] = {
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"caf\xc3\xa9 \"q\" \\ \n\t", "caf\xc3\xa9 \"q\" \\ \n\t"},
      {"/tmp/port\xe9", "/tmp/port\xef\xbf\xbd"},        // Latin-1
      {"hold\xff\xfe", "hold\xef\xbf\xbd\xef\xbf\xbd"},  // bytes no UTF-8 text has
      {"cut\xe2\x82", "cut\xef\xbf\xbd"},                // a character cut short
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUtf8(c.text), c.valid) << c.text;
    // Writing the raw text must give the same JSON as writing the repaired one, so a name reads
    // alike in both outputs.
    EXPECT_EQ(JsonText(Json(c.text)), JsonText(Json(c.valid))) << c.text;
  }
}

// The report's first braces are ticks, sent, skipped and failed; after them come the period,
// whether the run was stopped, the replay's lateness and the reason it ended early.
struct SummaryCase {
  LineReport report;
  std::optional<std::chrono::milliseconds> interval;
  const char* text;
};

TEST(TickReportTest, SummaryLineCountsTicksAndGivesThePeriodWhenMeasured) {
  // Microseconds are printed as milliseconds with three decimals: 200004 us becomes 200.004 ms.
  // The worst deviation is set here but does not appear in the period's text.
  const PeriodSummary period{
      .median = 200004us, .p95Deviation = 52us, .periods = 2, .worstDeviation = 60us};
  // The same type carries a replay's lateness, and there the worst value is printed as well, 1210
  // us as 1.210 ms.
  const PeriodSummary late{
      .median = 61us, .p95Deviation = 140us, .periods = 3, .worstDeviation = 1210us};
  // In the stopped run the counts add up, 2 + 1 + 4 = 7. It has an interval but no measured
  // period, so the period part is left out entirely.
  const SummaryCase cases[] = {
      {{{1, 1, 0, 0}, {}, false, {}, {}}, {}, "1 tick: 1 sent, 0 skipped, 0 failed"},
      {{{3, 3, 0, 0}, period, false, {}, {}},
       200ms,
       "3 ticks: 3 sent, 0 skipped, 0 failed; period median 200.004 ms, p95 deviation 0.052 ms "
       "from 200 ms"},
      {{{7, 2, 1, 4}, {}, true, {}, {}}, 20ms, "7 ticks (stopped): 2 sent, 1 skipped, 4 failed"},
      {{{3, 3, 0, 0}, {}, false, late, {}},
       {},
       "3 ticks: 3 sent, 0 skipped, 0 failed; replay late by median 0.061 ms, p95 0.140 ms, "
       "worst 1.210 ms against the recorded offsets"},
      {{{1, 1, 0, 0}, {}, false, late, "c.jsonl: cannot read the capture."},
       {},
       "1 tick: 1 sent, 0 skipped, 0 failed; replay late by median 0.061 ms, p95 0.140 ms, "
       "worst 1.210 ms against the recorded offsets; ended early: c.jsonl: cannot read the "
       "capture."},
  };
  for (const SummaryCase& c : cases) EXPECT_EQ(SummaryLine(c.report, c.interval), c.text);
}

TEST(TickReportTest, SummaryJsonGivesNullForWhatWasNotMeasured) {
  // One failed tick is enough for exit status 1. The interval and the period were not given, and
  // their keys must still be there with null, so a reader can count on them.
  const LineReport failedOnce{{1, 0, 0, 1}, {}, false, {}, {}};
  const Json summary = SummaryJson(failedOnce, {})["summary"];
  EXPECT_EQ(summary["ticks"], 1);
  EXPECT_EQ(summary["failed"], 1);
  EXPECT_TRUE(summary["interval_ms"].is_null());
  EXPECT_TRUE(summary["period_median_ms"].is_null());
  EXPECT_EQ(summary["exit_status"], 1);
}

TEST(ControlsEscaped, WritesControlCharactersAsJsonDoesAndLeavesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"scale-1", "scale-1"},
      {"a\x1b[2Jb", "a\\u001b[2Jb"},
      {std::string("a\0b", 3), "a\\u0000b"},
      {"a\nb\tc\r", "a\\nb\\tc\\r"},
      {"quote \" and \\ and caf\xC3\xA9", "quote \" and \\ and caf\xC3\xA9"},
  };
  for (const auto& [name, written] : cases) EXPECT_EQ(ControlsEscaped(name), written) << written;
}

// A port's path with control characters is written as names are, not sent to the terminal.
TEST(TickReportTest, TextLineEscapesTheControlCharactersOfAPort) {
  TickRecord record = SentRecord();
  record.outcome.device = "/tmp/a\x1b[2Jb";
  const std::string line = TickLine(record);
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  EXPECT_NE(line.find("/tmp/a\\u001b[2Jb"), std::string::npos) << line;
}

// A tick's note reaches the text output too, once for each note: the ticks after it that have the
// same note do not repeat it, and a line without a note is as before.
TEST(TickPrinter, ShowsEachNoteOnceInTheText) {
  std::ostringstream out;
  TickPrinter printer(OutputMode::Text, out);
  TickRecord noted = SentRecord();
  noted.outcome.note = "the lock folder /run/lock cannot be written";
  TickRecord other = SentRecord();
  other.outcome.note = "RTS is not set: the port has no modem lines";
  // The order matters: the last two ticks bring back notes that were already shown, with another
  // one in between. A printer that remembered only the latest note would repeat them.
  for (const TickRecord& record : {SentRecord(), noted, noted, other, noted, other})
    printer.Tick(record);
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // An ASSERT, because the loop below uses the line's index to read the six entries of shown.
  ASSERT_EQ(lines.size(), 6u);
  const std::string plain = TickLine(SentRecord()).substr(13);
  const std::string shown[] = {"", "; note: the lock folder /run/lock cannot be written",
                               "", "; note: RTS is not set: the port has no modem lines",
                               "", ""};
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].substr(13), plain + shown[i]) << i;
}

// A printer whose output fails stops writing and tells once why.
TEST(TickPrinter, AFailedOutputIsReportedOnceAndEndsTheWriting) {
  std::ostringstream out;
  // The stream is broken before the printer gets it, so the very first tick fails. The second tick
  // must neither write nor call back again, which keeps the count at 1, and the error stays
  // readable afterwards.
  out.setstate(std::ios::badbit);
  int failures = 0;
  TickPrinter printer(OutputMode::Text, out, [&failures](int) { ++failures; });
  printer.Tick(SentRecord());
  printer.Tick(SentRecord());
  EXPECT_EQ(failures, 1);
  EXPECT_NE(printer.OutputError(), 0);
}

}  // namespace
}  // namespace brannoc::cli
