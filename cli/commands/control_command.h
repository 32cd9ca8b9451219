// brannoc-cli control: one command to a running bench over its control socket, and its answer.
#pragma once

#include <CLI/CLI.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace brannoc::cli {

struct ControlOptions {
  std::string path;                // the run's control socket
  std::vector<std::string> words;  // COMMAND [LINE] [NAME | FAULT] [KEY=VALUE...]
  bool json = false;
};

// How long the command waits for the run, connecting, sending and reading its answer together.
inline constexpr std::chrono::milliseconds kControlPatience = std::chrono::seconds(10);

// Adds the `control` subcommand to `app`; parsing fills `options`.
CLI::App* AddControlCommand(CLI::App& app, ControlOptions& options);

// The request the words stand for: {"command": COMMAND, "line": LINE, ...}. count, seconds,
// address, slave and since become numbers (so does a cell's value); set's NAME=VALUE pairs go
// into "values" as strings, unless a table= makes it a Modbus cell. The words of the refusal when
// the command is unknown or an argument is missing, unknown, repeated or no number.
std::variant<nlohmann::ordered_json, std::string> ControlRequest(
    const std::vector<std::string>& words);

// An answer for people: "ok" for an answer with nothing more; otherwise each member but "ok" and
// "id" as "name: value", objects as indented "name: value" lines, lists an item a line (a list of
// flat objects as a table). A refusal is "KIND: ERROR".
std::string ReadableAnswer(const nlohmann::ordered_json& answer);

// The exit status an answer comes to: 0 ok, 2 malformed, 1 any other refusal.
int ControlExitStatus(const nlohmann::ordered_json& answer);

// The whole subcommand: a command refused here goes to `err` and gives 2 before anything is
// asked; a run that cannot be reached is said on `err` and gives 1; otherwise the answer is
// printed (readable, a refusal on `err`; with --json the object on `out`, one line) and
// ControlExitStatus returned.
int RunControlCommand(const ControlOptions& options, std::ostream& out, std::ostream& err);

}  // namespace brannoc::cli
