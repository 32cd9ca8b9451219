// The settings `send` and a rig file's [[line]] share, each described once: its name on the command
// line and its key in a rig file, how its value is given and converted, its default, what it needs
// and excludes, and its help. The command line's options and the rig file's keys are both built
// from these rows, so that a rule is written once and refused with the same words in both places.
#pragma once

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/running/line_runner.h"
#include "transmit/line_values.h"

namespace brannoc::cli {

// What the shared settings of a line come to: the values every tick sends with and the schedule.
struct LineOptionValues {
  LineValues values;
  // --every / every; nullopt without it (a single tick of `send`, or a replay).
  std::optional<std::chrono::milliseconds> interval;
  std::optional<std::uint64_t> count;
  std::optional<Replay> replay;  // in place of the message and the interval
  // --virtual / virtual: the name of a virtual line to make for the run, in place of a port. The
  // line's port name becomes the name's path once the run has made it.
  std::optional<std::string> virtualLine;

  bool operator==(const LineOptionValues&) const = default;
};

// A value as given: a command-line text (a flag as true), or a rig file's string, integer, float
// or boolean.
using GivenValue = std::variant<std::string, std::int64_t, double, bool>;

// The value types a rig file may give a key (the command line gives texts, and flags bare).
enum class ValueKind {
  Text,           // a string
  Name,           // a string that names something, so cannot be empty
  TextOrInteger,  // a string, or an integer (the window's number boxes: baud, every)
  WholeNumber,    // an integer of 1 or more
  Flag,           // true or false
  Amount,         // a string, an integer or a float (a gap may be a fraction)
  Number,         // an integer or a float
};

// Who gave the options: refusals name an option as its giver knows it.
enum class Giver {
  CommandLine,  // "--byte-gap"
  RigFile,      // "byte_gap"
};

// One setting shared by `send` and a rig line.
struct LineOption {
  std::string_view key;          // the rig file's key: "byte_gap"
  std::string_view flags;        // CLI11's names: "--byte-gap", "-b,--baud"
  std::string_view typeName;     // the help's placeholder: "MS"; empty for a flag
  std::string_view defaultText;  // the help's default; empty: none shown
  ValueKind kind;
  std::string help;
  std::vector<std::string_view> needs;     // keys of which one must be given with this one
  std::vector<std::string_view> excludes;  // keys that cannot be given with this one
  // Converts the value into the converted; throws UsageError that starts with `name`.
  void (*apply)(LineOptionValues& converted, const GivenValue& value, const std::string& name);
};

// The rows, in the order they apply (a replay before its speed and loop, a template before its
// fault) and the help lists them.
std::span<const LineOption> LineOptions();

// The row of a rig key; nullopt for a key no row has.
std::optional<std::size_t> RowOfKey(std::string_view key);

// The option as `giver` names it: "--byte-gap" or "byte_gap".
std::string OptionName(std::size_t row, Giver giver);

// The options given for one line, by row of LineOptions().
using GivenOptions = std::vector<std::optional<GivenValue>>;
GivenOptions NoOptionsGiven();

// Adds every row but those whose keys `leftOut` lists to `command` as an option (a flag for
// ValueKind::Flag) that records what it is given in `given`, which must outlive the parse. A port
// or a virtual line is required (ConvertLineOptions says so).
void AddLineOptions(CLI::App& command, GivenOptions& given,
                    std::span<const std::string_view> leftOut = {});

// Ends the help of `command`'s option `flag` (one AddLineOptions added) with what it means to that
// command: "...; without it (or a replay) one tick is sent".
void AppendToHelp(CLI::App& command, const std::string& flag, std::string_view meaning);

// A rule of the rows that the given options break: `row` needs one of others it lacks, or
// excludes `other`.
struct BrokenRule {
  std::size_t row;
  std::optional<std::size_t> other;  // for an exclusion
  std::string words;                 // "--speed needs --replay", "message and file ..."
};

// The first rule the given options break, in the rows' order; nullopt when none is.
std::optional<BrokenRule> FirstBrokenRule(const GivenOptions& given, Giver giver);

// The words of the rules, for the few rules outside the rows (send's --for): "<name> needs <a>
// or <b>".
std::string NeedsWords(const std::string& name, const std::vector<std::string>& needed);
// "<name> and <other> cannot go together: give one of them".
std::string ExcludesWords(const std::string& name, const std::string& other);

// Converts one row's value into `converted`. Throws UsageError naming the option as `giver` does.
void ApplyOption(std::size_t row, const GivenValue& value, LineOptionValues& converted,
                 Giver giver);

// Reads a replaying converted's capture through (CheckCaptureFile) and takes the capture's baud and
// frame where `given` has none. Throws UsageError with the capture's file and line.
void CheckReplayCapture(LineOptionValues& converted, const GivenOptions& given);

// The given options converted, as the command line takes them: the rules, then each row given in
// the rows' order, then the capture. Throws UsageError at the first refusal, and for options that
// give neither a port nor a virtual line.
LineOptionValues ConvertLineOptions(const GivenOptions& given, Giver giver);

}  // namespace brannoc::cli
