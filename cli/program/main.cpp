// brannoc-cli: the serial sender without a window, for servers and scripts.
#include <CLI/CLI.hpp>
#include <iostream>

#include "brannoc/documents.h"
#include "cli/commands/answer_command.h"
#include "cli/commands/monitor_registration.h"
#include "cli/commands/ports_command.h"
#include "cli/commands/run_command.h"
#include "cli/commands/send_command.h"
#include "cli/program/exit_status.h"
#include "cli/program/utf8_arguments.h"
#include "cli/running/tick_report.h"

int main(int argc, char** argv) {
  using namespace brannoc::cli;
  const Utf8Arguments arguments(argc, argv);
  CLI::App app(
      "Sends sample instrument messages to serial ports, once or on a schedule, as the "
      "Brannoc window does.",
      "brannoc-cli");
  app.set_version_flag("--version", BRANNOC_VERSION);
  app.require_subcommand(1, 1);
  app.footer(std::string("Run brannoc-cli COMMAND --help for a command's options.\n") +
             "Manual: " + brannoc::docs::kCliManual +
             "; template language: " + brannoc::docs::kTemplatesManual + brannoc::docs::kBeside +
             ".\n" + "Example templates and rig file: " + brannoc::docs::kExamples + "\n" +
             kExitStatusHelp);
  SendOptions send;
  const CLI::App* sendCommand = AddSendCommand(app, send);
  PortsOptions ports;
  AddPortsCommand(app, ports);
  AnswerOptions answer;
  const CLI::App* answerCommand = AddAnswerCommand(app, answer);
  RunOptions run;
  const CLI::App* runCommand = AddRunCommand(app, run);
  const MonitorRegistration monitorRegistration(app);
  const auto command = [&]() -> int {
    try {
      app.parse(arguments.Count(), arguments.Values());
    } catch (const CLI::ParseError& error) {
      return app.exit(error) == 0 ? kAllSent : kUsageError;
    }
    if (*sendCommand) return RunSendCommand(send, std::cout, std::cerr);
    if (*answerCommand) return RunAnswerCommand(answer, std::cout, std::cerr);
    if (*runCommand) return RunRunCommand(run, std::cout, std::cerr);
    if (const auto status = monitorRegistration.Run(std::cout, std::cerr)) return *status;
    return RunPortsCommand(ports, std::cout);
  };
  // Help, a listing or a monitor's output that did not reach its reader is a failure too.
  return WithOutputChecked(command(), std::cout, std::cerr);
}
