// A rig file: the serial lines one brannoc-cli process feeds at once, as TOML.
//
//   [[line]]
//   name = "scale-1"
//   port = "/dev/ttyUSB0"
//   baud = 9600          # or "9600"
//   frame = "7E1"        # default "8N1"
//   message = "vesk"     # a sample message, any case; or file = "/path", never both
//   every = "250"        # as --every takes it: "1s", "5s" or milliseconds
//   count = 100          # optional: end once 100 ticks have fallen due
//   hold = true          # optional: keep the port open for the run (default false)
//   dtr = "off"          # optional: "on" (default) or "off"; rts likewise
//   byte_gap = 2.5       # optional: a byte at a time, at least 2.5 ms apart
//
// or, in place of a message and every, a capture sent again at its own timing:
//   replay = "/srv/brannoc/scale.jsonl"
//   speed = 2            # optional, 0.1 to 100
//   loop = true          # optional
//
// or a line that answers what arrives by a rules file (holding its port for the run), and ticks
// its message beside that only when it has every:
//   rules = "/etc/brannoc/psu.toml"
//
// or, in place of port, a virtual line made for the run, which the software under test opens as
// NAME in the run's folder:
//   virtual = "psu"
//
// and, before the first [[line]], optionally `listen = "127.0.0.1:9100"` (or a port alone) for the
// status server, and `control = "/run/bench/control"` for the control socket.
//
// ParseRig is the entry point for fuzzing: it takes any text, opens nothing, and returns either
// the rig or the first error with its line in the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/options/answer_file.h"
#include "cli/options/line_options.h"
#include "cli/running/line_runner.h"
#include "cli/status/status_server.h"
#include "platform/file_refusal.h"

namespace brannoc::cli {

// What a line of a rig does: its name, the settings and schedule it shares with `send`, and the
// rules it answers by.
struct LineConfig : LineOptionValues {
  std::string name;  // unique in the rig
  // The rules file of a line that answers, and its text as read. Empty for a line that does not
  // answer.
  std::string rulesFile;
  std::string rulesText;

  // Same settings and schedule (a template by its text): a line reloaded unchanged keeps running.
  bool operator==(const LineConfig&) const = default;
};

// One [[line]] of a rig file, converted.
struct RigLine : LineConfig {
  std::uint32_t fileLine = 0;                 // where its [[line]] header is, from 1
  std::shared_ptr<const AnswerFile> answers;  // rulesText read, when the line answers

  // Same settings, template text and schedule, wherever in the file the line stands: a line
  // reloaded unchanged keeps running. (A file for "Special" is read at every tick, so its name
  // alone counts.)
  bool SameAs(const RigLine& other) const { return static_cast<const LineConfig&>(*this) == other; }
  // The same line but for the text of its rules, both of one kind (rules, or a Modbus
  // declaration): a line reloaded so keeps running and takes the new rules up, keeping the state
  // they allow. A line whose rules change kind starts anew.
  bool SameButRules(const RigLine& other) const;
  // The line's schedule; its first tick at `start`, or when Run is called.
  Schedule MakeSchedule(std::optional<std::chrono::steady_clock::time_point> start = {}) const;
  // An answering line's ticks: its schedule when it has an interval or a replay, nullopt when it
  // only answers.
  std::optional<Schedule> AnsweringTicks() const;
};

// The lines of a rig file, in the file's order, and where its status server listens.
struct Rig {
  std::vector<RigLine> lines;
  std::optional<ListenAddress> listen;  // top-level `listen = "ADDRESS:PORT"`, as --listen takes it
  std::optional<std::string> control;   // top-level `control = "PATH"`, as --control takes it
};

// Parses and converts a rig file's text. Each [[line]] needs a name, and the keys of LineOptions
// as `send` takes them (port; every, replay or rules), converted by the same rows, and reads the
// rules file of a line that has one: a rule they break or
// a value they refuse is refused with the same words `send` uses, naming the key. Refuses TOML
// syntax errors, keys it does not know, values of the wrong type, and missing, empty or duplicate
// names, each with the line of the offending key or table. Throws nothing.
std::variant<Rig, FileError> ParseRig(std::string_view text);

}  // namespace brannoc::cli
