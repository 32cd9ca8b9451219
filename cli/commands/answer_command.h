// brannoc-cli answer: a line that answers what arrives by a rules file, and may tick beside it.
#pragma once

#include <CLI/CLI.hpp>
#include <ostream>
#include <string>

#include "cli/commands/send_command.h"

namespace brannoc::cli {

// The options of `answer` as typed: the line's options as `send` has them, and its own.
struct AnswerOptions {
  SendOptions line;        // port, baud, frame, dtr, rts, byte-gap, message, template, every
  std::string rules;       // the rules file
  std::string transcript;  // a capture-format file of requests and replies; empty: none
};

// Adds the `answer` subcommand and its options to `app`; parsing fills `options`.
CLI::App* AddAnswerCommand(CLI::App& app, AnswerOptions& options);

// Runs the line until SIGINT or SIGTERM (or its ticks' count); SIGHUP reloads the rules file,
// keeping the line's state. Gives the exit status.
int RunAnswerCommand(const AnswerOptions& options, std::ostream& out, std::ostream& err);

}  // namespace brannoc::cli
