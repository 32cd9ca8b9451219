// brannoc-cli answer: a line that answers what arrives by a rules file, and may tick beside it.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "cli/bench/bench.h"
#include "cli/options/line_options.h"
#include "cli/status/status_server.h"
#include "platform/serial/serial_api.h"

namespace brannoc::cli {

// The options of `answer` as typed: those a rig line shares (LineOptions) but a replay's and
// --hold (the port is always held), and its own.
struct AnswerOptions {
  GivenOptions line = NoOptionsGiven();
  std::string rules;       // the rules file
  std::string transcript;  // a capture-format file of requests and replies; empty: none
  bool json = false;
  std::optional<ListenAddress> listen;  // --listen
  BenchPlaces bench = {};               // --virtual-dir, --control
};

// Adds the `answer` subcommand and its options to `app`; parsing fills `options`.
CLI::App* AddAnswerCommand(CLI::App& app, AnswerOptions& options);

// Runs the line on `api` until SIGINT or SIGTERM (or its ticks' count); SIGHUP reloads the rules
// file, keeping the line's state. A refused option or rules file goes to `err` and gives
// kUsageError before anything is opened. Gives the exit status.
int RunAnswerCommand(const AnswerOptions& options, serial::SerialApi& api, std::ostream& out,
                     std::ostream& err);

}  // namespace brannoc::cli
