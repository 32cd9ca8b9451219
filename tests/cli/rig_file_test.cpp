// Rig files: what a good one comes to, and the line each kind of bad one is refused at.
#include "cli/options/rig_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "tests/support/pty_pair.h"  // TempDir
#include "transmit/answer/rules.h"
#include "transmit/messages.h"
#include "transmit/modbus/declaration_file.h"

namespace brannoc::cli {
namespace {

using namespace std::chrono_literals;

// Two lines go through one parse: the first gives serial settings and a message by name, the
// second a file and port controls. What a line leaves out is checked as well, so a changed default
// shows up here.
TEST(RigFileTest, ConvertsEveryLineWithTheSendConversions) {
  const auto good = ParseRig(R"(
[[line]]
name = "scale-1"
port = "COM2"
baud = 19200
frame = "7E1"
message = "VESK"
every = "1s"
count = 5

[[line]]
name = "flow"
port = "/dev/pts/7"
file = "/srv/sample.bin"
every = 250
hold = true
dtr = "off"
rts = "On"
byte_gap = 0.25
)");
  // The streamed std::get runs only when the assertion fails. After a good parse the variant holds
  // no FileError, and std::get would throw.
  ASSERT_TRUE(std::holds_alternative<Rig>(good)) << std::get<FileError>(good).message;
  const Rig& rig = std::get<Rig>(good);
  ASSERT_EQ(rig.lines.size(), 2u);
  const RigLine& scale = rig.lines[0];
  EXPECT_EQ(scale.name, "scale-1");
  EXPECT_EQ(scale.values.line.portName, "COM2");
  EXPECT_EQ(scale.values.line.baudRate, 19200);
  EXPECT_EQ(FrameName(scale.values.line), "7E1");
  EXPECT_EQ(scale.values.format, Vesk);
  // The interval is checked in both spellings: the text "1s" comes to 1000 ms, and the bare
  // integer 250 of the second line is taken as milliseconds.
  EXPECT_EQ(scale.interval, 1000ms);
  EXPECT_EQ(scale.count, 5u);
  EXPECT_EQ(scale.fileLine, 2u);
  const RigLine& flow = rig.lines[1];
  EXPECT_EQ(flow.values.line.portName, "/dev/pts/7");
  // The second line gives neither baud nor frame, so 9600 and 8N1 are the defaults. It names no
  // message either, and its format is then Special, with the path kept in file.
  EXPECT_EQ(flow.values.line.baudRate, 9600);
  EXPECT_EQ(FrameName(flow.values.line), "8N1");
  EXPECT_EQ(flow.values.format, Special);
  EXPECT_EQ(flow.values.file, "/srv/sample.bin");
  EXPECT_EQ(flow.interval, 250ms);
  // A count that was left out has to test false, unlike the 5 of the first line.
  EXPECT_FALSE(flow.count);
  EXPECT_TRUE(flow.values.controls.hold);
  // The words for dtr and rts are read without regard to case: "off" leaves DTR down and "On"
  // raises RTS.
  EXPECT_FALSE(flow.values.controls.dtrRaised);
  EXPECT_TRUE(flow.values.controls.rtsRaised);
  // byte_gap is in milliseconds and kept in microseconds, so 0.25 becomes 250 us.
  EXPECT_EQ(flow.values.controls.byteGap, 250us);
  EXPECT_EQ(scale.values.controls, PortControls{}) << "the window's way unless asked";
  EXPECT_TRUE(scale.SameAs(rig.lines[0]));
  EXPECT_FALSE(scale.SameAs(flow));
  // A copy that differs in one control only, so the refusal to match can come from nothing but
  // hold.
  RigLine held = scale;
  held.values.controls.hold = true;
  EXPECT_FALSE(scale.SameAs(held)) << "a line whose controls change restarts on a reload";
}

TEST(RigFileTest, ByteGapTakesAnIntegerAFloatOrATextAsSendDoes) {
  // Values are TOML source, so the inner quotes make "2.5" a text while 5 is an integer and 0.0004
  // a float. 0.0004 ms is 0.4 us and must come out as 1 us, not vanish into no gap; a plain 0
  // stays 0.
  const std::pair<const char*, std::chrono::microseconds> gaps[] = {
      {"5", 5ms}, {"\"2.5\"", 2500us}, {"0.0004", 1us}, {"0", 0us}};
  for (const auto& [value, gap] : gaps) {
    // The value is pasted in unquoted, so its own spelling decides which TOML type the reader
    // meets.
    const auto parsed = ParseRig(std::string("[[line]]\nname=\"a\"\nport=\"1\"\nevery=\"1s\"\n") +
                                 "byte_gap = " + value + "\n");
    ASSERT_TRUE(std::holds_alternative<Rig>(parsed)) << value;
    EXPECT_EQ(std::get<Rig>(parsed).lines[0].values.controls.byteGap, gap) << value;
  }
}

// One refused rig text with the place and the words of its refusal. BadRigTest runs each row as a
// test of its own, so one failing row does not hide the others.
struct BadRig {
  // Becomes the test's name once the characters a name cannot hold are replaced, so two rows must
  // still differ after that.
  const char* what;
  const char* text;
  // Counted from 1 in text, blank lines and comments included.
  std::uint32_t line;
  const char* words;  // part of the message
};

const BadRig kBadRigs[] = {
    {"syntax", "[[line]]\nname = \"a\"\nport = \n", 3, ""},
    {"baud text", "[[line]]\nname=\"a\"\nport=\"1\"\nevery=\"1s\"\nbaud=\"fast\"\n", 5,
     "baud \"fast\" is no baud rate"},
    {"frame code", "[[line]]\nname=\"a\"\nport=\"1\"\nevery=\"1s\"\n\nframe=\"X\"\n", 6,
     "frame \"X\" is no frame"},
    {"frame parity", "[[line]]\nname=\"a\"\nport=\"1\"\nevery=\"1s\"\nframe=\"8X1\"\n", 5,
     "the parity is N, O, E, M or S"},
    {"baud of 0", "[[line]]\nname=\"a\"\nport=\"1\"\nevery=\"1s\"\nbaud=0\n", 5,
     "baud 0 is no baud rate"},
    {"every of 0 ms", "[[line]]\nname=\"a\"\nport=\"1\"\n\nevery=\"0\"\n", 5, "0 ms"},
    {"every not a number", "[[line]]\nname=\"a\"\nport=\"1\"\nevery=\"soon\"\n", 4, "every"},
    {"unknown message", "[[line]]\nname=\"a\"\nport=\"1\"\nevery=\"1s\"\nmessage=\"zz\"\n", 5,
     "zz"},
    {"message and file",
     "[[line]]\nname=\"a\"\nport=\"1\"\nevery=\"1s\"\nmessage=\"vesk\"\nfile=\"f\"\n", 6,
     "file and message cannot go together"},
    // Debian's TOML reader would run into undefined behaviour on these characters (U+FEBF,
    // U+0252) where it looks for white space.
    {"character the reader cannot take", "\xEF\xBA\xBFii", 1, "not ASCII"},
    {"letter the reader cannot take", "# caf\xC3\xA9 is fine here\nname = 9\"sca\xEF\xBA\xBF\"\n",
     2, "not ASCII"},
    {"fault without template",
     "[[line]]\nname=\"a\"\nport=\"1\"\nevery=\"1s\"\nfault=\"checksum/every=2\"\n", 5,
     "line a: fault needs template"},
    {"template that cannot be read",
     "[[line]]\nname=\"a\"\nport=\"1\"\nevery=\"1s\"\ntemplate=\"/nonexistent/x.tpl\"\n", 5,
     "template: cannot read the template file /nonexistent/x.tpl: No such file or directory"},
    {"template a folder", "[[line]]\nname=\"a\"\nport=\"1\"\nevery=\"1s\"\ntemplate=\"/tmp\"\n", 5,
     "template: cannot read the template file /tmp: Is a directory"},
    {"empty port", "[[line]]\nname=\"a\"\nport=\"\"\nevery=\"1s\"\n", 3,
     "port must not be empty: give 1 to 9, COM1 to COM9 or the device's path"},
    {"COM alone", "[[line]]\nname=\"a\"\nport=\"com\"\nevery=\"1s\"\n", 3,
     "port com: a COM port is COM and one character"},
    {"empty file", "[[line]]\nname=\"a\"\nport=\"1\"\nevery=\"1s\"\nfile=\"\"\n", 5,
     "file must not be empty"},
    {"empty template", "[[line]]\nname=\"a\"\nport=\"1\"\nevery=\"1s\"\ntemplate=\"\"\n", 5,
     "template must not be empty"},
    {"every out of range", "[[line]]\nname=\"a\"\nport=\"1\"\nevery=\"1e30\"\n", 4,
     "every 1e30: Invalid floating point operation"},
    {"count of 0", "[[line]]\nname=\"a\"\nport=\"1\"\nevery=\"1s\"\ncount=0\n", 5, "count"},
    {"unknown key", "[[line]]\nname=\"a\"\nport=\"1\"\nevery=\"1s\"\nrate=3\n", 5, "rate"},
    {"missing name", "\n[[line]]\nport=\"1\"\nevery=\"1s\"\n", 2, "name"},
    {"missing port", "[[line]]\nname=\"a\"\nevery=\"1s\"\n", 1, "port"},
    {"duplicate name",
     "[[line]]\nname=\"a\"\nport=\"1\"\nevery=\"1s\"\n\n[[line]]\nname=\"a\"\nport=\"2\"\nevery="
     "\"1s\"\n",
     6, "second"},
    {"COM12", "[[line]]\nname=\"a\"\nport=\"COM12\"\nevery=\"1s\"\n", 3, "COM12"},
    {"a port with a NUL", "[[line]]\nname=\"a\"\nport=\"/dev/pts/7\\u0000junk\"\nevery=\"1s\"\n", 3,
     "port holds a NUL byte (the system would open the path "
     "cut short there); give 1 to 9, COM1 to COM9 or the device's path"},
    {"port a number", "[[line]]\nname=\"a\"\nport=1\nevery=\"1s\"\n", 3, "port"},
    {"every a float", "[[line]]\nname=\"a\"\nport=\"1\"\nevery=12.5\n", 4, "every"},
    {"top-level key", "speed = 3\n", 1, "speed"},
    {"replay and every", "[[line]]\nname=\"a\"\nport=\"1\"\nreplay=\"c.jsonl\"\nevery=\"1s\"\n", 5,
     "every and replay cannot go together"},
    {"replay and message",
     "[[line]]\nname=\"a\"\nport=\"1\"\nmessage=\"vesk\"\nreplay=\"c.jsonl\"\n", 5,
     "replay and message cannot go together"},
    {"speed without replay", "[[line]]\nname=\"a\"\nport=\"1\"\nevery=\"1s\"\nspeed=2\n", 5,
     "speed needs replay"},
    {"speed too fast", "[[line]]\nname=\"a\"\nport=\"1\"\nreplay=\"c.jsonl\"\nspeed=101\n", 5,
     "speed"},
    {"speed a text", "[[line]]\nname=\"a\"\nport=\"1\"\nreplay=\"c.jsonl\"\nspeed=\"2\"\n", 5,
     "speed"},
    {"loop not true or false", "[[line]]\nname=\"a\"\nport=\"1\"\nreplay=\"c.jsonl\"\nloop=1\n", 5,
     "loop"},
    {"capture that cannot be read",
     "[[line]]\nname=\"a\"\nport=\"1\"\n\nreplay=\"/nonexistent/c.jsonl\"\n", 5,
     "replay: /nonexistent/c.jsonl: cannot read the capture"},
    {"hold a text", "[[line]]\nname=\"a\"\nport=\"1\"\nevery=\"1s\"\nhold=\"yes\"\n", 5,
     "hold must be true or false"},
    {"dtr neither on nor off", "[[line]]\nname=\"a\"\nport=\"1\"\nevery=\"1s\"\ndtr=\"low\"\n", 5,
     "dtr low: give on or off"},
    {"rts a boolean", "[[line]]\nname=\"a\"\nport=\"1\"\nevery=\"1s\"\nrts=false\n", 5,
     "rts must be a text"},
    {"negative byte gap", "[[line]]\nname=\"a\"\nport=\"1\"\nevery=\"1s\"\nbyte_gap=-1\n", 5,
     "byte_gap -1: give a gap"},
    {"no lines", "# nothing\n", 1, "no [[line]]"},
    {"missing every, replay or rules", "[[line]]\nname=\"a\"\nport=\"1\"\n", 1,
     "line a needs every (its interval), replay, or rules"},
    {"an answering line's message without every",
     "[[line]]\nname=\"a\"\nport=\"1\"\nmessage=\"vesk\"\nrules=\"r.toml\"\n", 4,
     "line a: message needs every"},
    {"rules that cannot be read",
     "[[line]]\nname=\"a\"\nport=\"1\"\n\nrules=\"/nonexistent/r.toml\"\n", 5,
     "rules: /nonexistent/r.toml: cannot read the rules file"},
    {"rules a number", "[[line]]\nname=\"a\"\nport=\"1\"\nrules=3\n", 4, "rules must be a text"},
    {"a Modbus line at 7 data bits",
     "[[line]]\nname=\"m\"\nport=\"1\"\nframe=\"7E1\"\nrules=\"" BRANNOC_EXAMPLES_DIR
     "/modbus/energy-meter.toml\"\n",
     5,
     "a Modbus line (" BRANNOC_EXAMPLES_DIR
     "/modbus/energy-meter.toml) at frame 7E1 needs 8 data bits, not 7"},
};

// Adds nothing to the parameter; it only gives the suite its name and row type.
class BadRigTest : public testing::TestWithParam<BadRig> {};

TEST_P(BadRigTest, IsRefusedAtItsLine) {
  const BadRig& c = GetParam();
  const auto parsed = ParseRig(c.text);
  // Has to end the test on failure, since std::get below would throw on a rig that was accepted.
  ASSERT_TRUE(std::holds_alternative<FileError>(parsed));
  const FileError& error = std::get<FileError>(parsed);
  EXPECT_EQ(error.line, c.line) << error.message;
  // Looks for a part of the message, so the wording around it may change without touching the
  // table.
  EXPECT_NE(error.message.find(c.words), std::string::npos) << error.message;
}

// GoogleTest takes only letters, digits and underscores in a parameter's name, so "baud of 0" runs
// as baud_of_0. The cast to unsigned char is needed because isalnum is undefined for a negative
// char.
INSTANTIATE_TEST_SUITE_P(Kinds, BadRigTest, testing::ValuesIn(kBadRigs), [](const auto& info) {
  std::string name;
  for (const char c : std::string(info.param.what))
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

// A replaying line takes the capture's settings unless it gives its own, and is refused at its
// replay key, with the capture's own line, for a fault in the capture.
TEST(RigFileTest, AReplayLineTakesItsCapturesSettingsAndFaults) {
  test::TempDir dir;
  const std::string good = dir.File("good.jsonl");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before ParseRig opens it. The first record holds the capture's settings, the second its one
  // message.
  std::ofstream(good) << "{\"device\": \"/dev/ttyUSB1\", \"baud\": 19200, \"frame\": \"7E1\"}\n"
                         "{\"gap_ms\": null, \"hex\": \"41\"}\n";
  const std::string bad = dir.File("bad.jsonl");
  std::ofstream(bad) << "{\"gap_ms\": null, \"hex\": \"41\"}\n{\"gap_ms\": -1, \"hex\": \"41\"}\n";

  // Line a gives no serial setting of its own and so shows what comes from the capture. Line b
  // gives only a frame, to show that one setting can be overridden without losing the others.
  const auto parsed = ParseRig("[[line]]\nname = \"a\"\nport = \"1\"\nreplay = \"" + good +
                               "\"\nspeed = 2.5\nloop = true\n\n[[line]]\nname = \"b\"\nport = "
                               "\"2\"\nreplay = \"" +
                               good + "\"\nframe = \"8N1\"\n");
  ASSERT_TRUE(std::holds_alternative<Rig>(parsed)) << std::get<FileError>(parsed).message;
  const Rig& rig = std::get<Rig>(parsed);
  ASSERT_EQ(rig.lines.size(), 2u);
  const RigLine& a = rig.lines[0];
  // Stops here if no replay was read, because the checks below reach through it.
  ASSERT_TRUE(a.replay);
  EXPECT_EQ(a.replay->path, good);
  EXPECT_EQ(a.replay->speed, 2.5);
  EXPECT_TRUE(a.replay->loop);
  // The settings record is not counted as a message: two records, one message.
  EXPECT_EQ(a.replay->facts.messages, 1u);
  // 19200 can only have come from the capture, since a line without a baud otherwise gets 9600.
  EXPECT_EQ(a.values.line.baudRate, 19200);
  EXPECT_EQ(FrameName(a.values.line), "7E1");
  EXPECT_TRUE(a.MakeSchedule().replay);
  const RigLine& b = rig.lines[1];
  // Line b leaves out speed and loop, which gives the recorded pace, 1.0, and a single pass.
  EXPECT_EQ(b.replay->speed, 1.0);
  EXPECT_FALSE(b.replay->loop);
  // The baud still comes from the capture although the frame is the line's own 8N1, so the two are
  // settled separately.
  EXPECT_EQ(b.values.line.baudRate, 19200);
  EXPECT_EQ(FrameName(b.values.line), "8N1");
  EXPECT_FALSE(a.SameAs(b));

  const auto refused = ParseRig("[[line]]\nname = \"a\"\nport = \"1\"\nreplay = \"" + bad + "\"\n");
  ASSERT_TRUE(std::holds_alternative<FileError>(refused));
  // Two line numbers are in play: 4 is where the rig has its replay key, and the 2 inside the
  // message is the capture's line with the negative gap.
  EXPECT_EQ(std::get<FileError>(refused).line, 4u);
  EXPECT_EQ(std::get<FileError>(refused).message, "replay: " + bad + ":2: gap_ms is negative.");
}

// The three kinds of TOML file the program reads refuse alike: one reader, one refusal style
// ("FILE:LINE: why."), the same words for the same fault in each.
enum class FileKind { Rules, Modbus, Rig };

// One faulty text for one of the three readers. The table is grouped by fault, so the wording of
// the kinds can be compared side by side.
struct KindRefusal {
  FileKind kind;
  std::string text;
  std::uint32_t line;
  std::string message;  // all of it, as FileRefusal words it after "f.toml:LINE: " (a full stop
                        // after a word, none after a bracket)
};

// Runs the reader for the kind and brings its answer down to the part the three share: the
// FileError, or nothing when the text was accepted.
std::optional<FileError> RefusalOf(FileKind kind, const std::string& text) {
  // Generic because each reader returns a variant of its own, with FileError as the common
  // alternative. The error is copied out, since the parsed result is a temporary that is gone
  // after the return statement.
  const auto refusal = [](const auto& parsed) -> std::optional<FileError> {
    if (const auto* error = std::get_if<FileError>(&parsed)) return *error;
    return std::nullopt;
  };
  switch (kind) {
    case FileKind::Rules:
      return refusal(answer::ParseRules(text, "f.toml"));
    case FileKind::Modbus:
      return refusal(modbus::ParseDeclaration(text));
    case FileKind::Rig:
      return refusal(ParseRig(text));
  }
  // Reached only by a value outside the enumerators, as each case above returns.
  return std::nullopt;
}

const std::string kSlave = "protocol = \"modbus-rtu\"\n[[slave]]\nid = 2\n";
const std::string kLine = "[[line]]\nname = \"a\"\nport = \"1\"\n";

// Messages are given in full, lists of known keys included, so a key added to a reader must be
// added here too. The non-ASCII rows for rules and rigs carry the same character in a comment
// first, where it is allowed, and are refused at the later line that has it in a value.
const KindRefusal kKindRefusals[] = {
    {FileKind::Rules, "[[rule]]\nany = true\nsay = 1\n", 3,
     "unknown key say (a [[rule]] takes name, exact, regex, scpi, any, reply, checksum, "
     "on_bad_checksum, set, error, delay, seed, fault)"},
    {FileKind::Modbus, kSlave + "say = 1\n", 4,
     "unknown key say (a [[slave]] takes id, shared, delay, seed, fault, coils, discrete, "
     "holding, input)"},
    {FileKind::Rig, "say = 1\n" + kLine, 1,
     "unknown key say (a rig file takes listen, control, line)"},
    {FileKind::Rules, "[framing]\nlength = 0\n[[rule]]\nany = true\n", 2,
     "length must be a whole number of 1 or more."},
    {FileKind::Modbus, "protocol = \"modbus-rtu\"\n[[slave]]\nid = 300\n", 3,
     "id must be a whole number from 1 to 247."},
    {FileKind::Rules, "[[rule]]\nregex = 5\n", 2, "regex must be a text."},
    {FileKind::Modbus, kSlave + "[[slave.holding]]\naddress = 0\nname = 5\n", 6,
     "name must be a text."},
    {FileKind::Rig, "[[line]]\nname = 5\n", 2, "name must be a text."},
    {FileKind::Rules, "state = 1\n[[rule]]\nany = true\n", 1, "state must be a table."},
    {FileKind::Rules, "rule = 1\n", 1, "rule must be [[rule]] tables."},
    {FileKind::Modbus, "protocol = \"modbus-rtu\"\nslave = [1]\n", 2,
     "slave must be [[slave]] tables."},
    {FileKind::Rig, "line = \"a\"\n", 1, "line must be [[line]] tables."},
    {FileKind::Rules, "# caf\xc3\xa9 is fine here\n[[rule]]\nexact = 'caf\xc3\xa9'\n", 3,
     "a character that is not ASCII: write bytes above 0x7F as \\xHH."},
    {FileKind::Modbus, kSlave + "[[slave.coils]]\naddress = 0\nname = \"\xc3\xa9\"\n", 6,
     "a character that is not ASCII: write names and sources in ASCII."},
    {FileKind::Rig, kLine + "every = \"1s\" # \xc3\xa9\nrules = \"\xc3\xa9\"\n", 5,
     "a character that is not ASCII: names, ports and files of a rig must be ASCII."},
    {FileKind::Rules, "[[rule]]\nexact = 'A'\nfault = 'wrong-id/every=2'\n", 3,
     "fault: wrong-id is for Modbus replies (a text rule's reply has no slave id and no "
     "exceptions); write no-reply, late, checksum or truncate."},
    {FileKind::Rules, "[[rule]]\nexact = 'A'\nfault = 'exception=6/every=2'\n", 3,
     "fault: exception is for Modbus replies (a text rule's reply has no slave id and no "
     "exceptions); write no-reply, late, checksum or truncate."},
    {FileKind::Rules, "", 1, "the rules file has no [[rule]]."},
    {FileKind::Modbus, "protocol = \"modbus-rtu\"\n", 1, "the declaration has no [[slave]]."},
    {FileKind::Rig, "", 1, "the rig has no [[line]]."},
};

TEST(FileRefusals, TheThreeFileKindsRefuseAlikeAtTheLineWithTheReason) {
  for (const KindRefusal& c : kKindRefusals) {
    const std::optional<FileError> error = RefusalOf(c.kind, c.text);
    // Ends the test if the text was accepted, since the error is dereferenced next.
    ASSERT_TRUE(error) << c.text;
    // Compares the whole line as a user would see it, so the file name, the line number and the
    // closing punctuation are covered along with the reason.
    EXPECT_EQ(FileRefusal("f.toml", *error), "f.toml:" + std::to_string(c.line) + ": " + c.message)
        << c.text;
  }
  // A file that could not be read is refused as a whole: no line.
  EXPECT_EQ(FileRefusal("rig.toml", FileError{0, "cannot read the rig file"}),
            "rig.toml: cannot read the rig file.");
}

// A delay or a fault means the same in a rules file and in a Modbus declaration, and an older
// spelling is refused in both with the words that replaced it.
struct ReplyText {
  const char* key;      // delay or fault
  // Quotes are part of the value, so 20, -1 and 5 reach the reader as integers and the rest as
  // texts.
  const char* value;    // as written in TOML
  const char* refusal;  // empty when read; else the message's start
};

// A bare 20 is read as a delay, but inside a text each end of a range needs its unit, so "15..40"
// is refused at "15". A range may mix units, as 250us..1.5s does, but must not run backwards.
const ReplyText kReplyTexts[] = {
    {"delay", "\"5ms\"", ""},
    {"delay", "\"2ms..8ms\"", ""},
    {"delay", "\"250us..1.5s\"", ""},
    {"delay", "20", ""},
    {"fault", "\"no-reply/every=10\"", ""},
    {"fault", "\"late=300ms/chance=0.1/seed=3\"", ""},
    {"fault", "\"checksum/every=2\"", ""},
    {"fault", "\"truncate=2/every=5\"", ""},
    {"fault", "\"none\"", ""},
    {"delay", "\"8ms..2ms\"", "delay: the range A..B needs A not above B"},
    {"delay", "\"soon\"", "delay: \"soon\" is not a duration"},
    {"delay", "\"15..40\"", "delay: \"15\" is not a duration"},
    {"delay", "-1", "delay cannot be negative"},
    {"fault", "\"noreply/every=10\"", "fault: noreply is now no-reply"},
    {"fault", "\"bad-crc/every=2\"", "fault: bad-crc is now checksum"},
    {"fault", "\"no-reply\"", "fault: fault \"no-reply\" has no /PICK part"},
    {"fault", "\"drop/every=2\"", "fault: unknown fault \"drop\""},
    {"fault", "\"no-reply/chance=1.5\"", "fault: the period must be every=N"},
    {"fault", "5", "fault must be a text"},
};

// Puts the same setting into a rules file and a Modbus declaration, then asks for equal values
// where it is read and for the same words where it is refused.
TEST(ReplyTexts, BothAnswerFileKindsReadDelaysAndFaultsAlike) {
  for (const ReplyText& c : kReplyTexts) {
    const std::string setting = std::string(c.key) + " = " + c.value + "\n";
    const auto rules = answer::ParseRules("[reply]\n" + setting + "[[rule]]\nany = true\n", "r");
    const auto modbus = modbus::ParseDeclaration(kSlave + setting);
    if (*c.refusal == '\0') {
      ASSERT_TRUE(std::holds_alternative<answer::Rules>(rules))
          << setting << std::get<FileError>(rules).message;
      ASSERT_TRUE(std::holds_alternative<modbus::LineDeclaration>(modbus))
          << setting << std::get<FileError>(modbus).message;
      const answer::Rules& read = std::get<answer::Rules>(rules);
      const modbus::SlaveDeclaration& slave = std::get<modbus::LineDeclaration>(modbus).slaves[0];
      EXPECT_EQ(read.delay, slave.delay) << setting;
      // Rules hold one fault and a slave a list of them. An empty list is compared as a default
      // ReplyFault, so that a slave without faults equals rules without one.
      EXPECT_EQ(read.fault, slave.faults.empty() ? tpl::ReplyFault{} : slave.faults[0]) << setting;
      // The setting was read, so there is no refusal to look at.
      continue;
    }
    // Pairs each reader's error with the line its text has the setting on, 2 or 4. get_if gives
    // null if the reader accepted the text, which the first check in the loop catches.
    for (const auto& [error, line] : {std::pair{std::get_if<FileError>(&rules), 2u},
                                      std::pair{std::get_if<FileError>(&modbus), 4u}}) {
      ASSERT_NE(error, nullptr) << setting;
      EXPECT_EQ(error->line, line) << setting;
      EXPECT_TRUE(error->message.starts_with(c.refusal)) << setting << error->message;
    }
  }
  // What the words give, once for each.
  const auto read = answer::ParseRules(
      "[reply]\ndelay = '2ms..8ms'\nseed = 4\nfault = 'late=300ms/chance=0.1/seed=3'\n"
      "[[rule]]\nany = true\n",
      "r");
  ASSERT_TRUE(std::holds_alternative<answer::Rules>(read));
  const answer::Rules& rules = std::get<answer::Rules>(read);
  // The seed key beside the delay ends up in the delay. The added parentheses keep the macro from
  // splitting its arguments at the commas inside the braces.
  EXPECT_EQ(rules.delay, (tpl::ReplyDelay{2ms, 8ms, 4}));
  EXPECT_EQ(rules.fault.kind, tpl::ReplyFault::Kind::Late);
  EXPECT_EQ(rules.fault.late, 300ms);
  // The fault has its own seed, 3, written inside its text and independent of the delay's 4. No
  // every was given, so the period is 0 beside the chance of 0.1.
  EXPECT_EQ(rules.fault.pick, (tpl::FaultPick{0, 0.1, 3}));
}

// A template edited since the last reading makes its line a changed one; the same text does not.
TEST(RigFileTest, ALineIsTheSameOnlyWhileItsTemplateTextIs) {
  const test::TempDir dir;
  const std::string path = dir.File("line.tpl");
  const std::string rig =
      "[[line]]\nname=\"a\"\nport=\"1\"\nevery=\"1s\"\ntemplate=\"" + path + "\"\n";
  // Rewrites the template and parses an unchanged rig text, so two results can differ only through
  // what the template file holds.
  const auto read = [&](const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    const auto parsed = ParseRig(rig);
    // An ASSERT cannot stand in a lambda that returns a value. If the rig was refused, the
    // std::get below throws and the test fails there.
    EXPECT_TRUE(std::holds_alternative<Rig>(parsed));
    // Returned by value, because the parsed rig is gone once the lambda ends.
    return std::get<Rig>(parsed).lines.at(0);
  };
  const RigLine first = read("{counter}\\r\\n");
  // The file was written again in between, so it is the text that counts and not the act of
  // writing.
  EXPECT_TRUE(first.SameAs(read("{counter}\\r\\n")));
  EXPECT_FALSE(first.SameAs(read("{counter:04}\\r\\n")));
}

// An answering line holds its port, reads its rules (refused with the rules file's own line), and
// is the same line but for its rules once their text changed: a reload hands it the new rules
// unless they changed kind or something else of the line changed too.
TEST(RigFileTest, AnAnsweringLineHoldsItsPortAndIsTheSameWhileItsRulesAre) {
  const test::TempDir dir;
  const std::string path = dir.File("psu.toml");
  const std::string rig = "[[line]]\nname=\"psu\"\nport=\"1\"\nrules=\"" + path + "\"\n";
  // Hands back the whole result, not just the line, because the last step needs the refusal.
  const auto read = [&](const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return ParseRig(rig);
  };
  const auto first = read("[[rule]]\nexact = '*IDN?'\nreply = 'PSU\\n'\n");
  ASSERT_TRUE(std::holds_alternative<Rig>(first)) << std::get<FileError>(first).message;
  // Refers into first, which stays alive to the end, so each later reading is compared with the
  // original line.
  const RigLine& line = std::get<Rig>(first).lines.at(0);
  ASSERT_NE(line.answers, nullptr);
  ASSERT_NE(line.answers->Rules(), nullptr);
  EXPECT_EQ(line.answers->Rules()->rules.size(), 1u);
  // The rig text has no hold key; giving rules is what turns hold on.
  EXPECT_TRUE(line.values.controls.hold);
  // No every is given, so the line answers without sending on an interval.
  EXPECT_FALSE(line.AnsweringTicks());

  const auto same = read("[[rule]]\nexact = '*IDN?'\nreply = 'PSU\\n'\n");
  EXPECT_TRUE(line.SameAs(std::get<Rig>(same).lines.at(0)));
  // Only the reply's text differs, and that is enough for SameAs to say no.
  const auto changed = read("[[rule]]\nexact = '*IDN?'\nreply = 'PSU-2\\n'\n");
  EXPECT_FALSE(line.SameAs(std::get<Rig>(changed).lines.at(0)));

  const auto refused = read("[[rule]]\nexact = '*IDN?'\nreply = 'PSU\\n'\nnope = 1\n");
  ASSERT_TRUE(std::holds_alternative<FileError>(refused));
  // The two fours are different lines that happen to agree: here it is the rules key in the rig,
  // below it is the unknown key nope in the rules file.
  EXPECT_EQ(std::get<FileError>(refused).line, 4u);
  EXPECT_NE(std::get<FileError>(refused).message.find("rules: " + path + ":4: "), std::string::npos)
      << std::get<FileError>(refused).message;
}

}  // namespace
}  // namespace brannoc::cli
