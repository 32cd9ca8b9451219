// brannoc-cli: the serial sender without a window, for servers and scripts.
#include <CLI/CLI.hpp>
#include <iostream>

#include "brannoc/documents.h"
#include "cli/commands/answer_command.h"
#include "cli/commands/control_command.h"
#include "cli/commands/monitor_command.h"
#include "cli/commands/ports_command.h"
#include "cli/commands/run_command.h"
#include "cli/commands/send_command.h"
#include "cli/process/exit_status.h"
#include "cli/program/utf8_arguments.h"
#include "cli/running/tick_report.h"
#include "platform/serial/serial_api.h"

namespace {

int RunProgram(int argc, char** argv) {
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
  MonitorCommandOptions monitor;
  const CLI::App* monitorCommand = AddMonitorCommand(app, monitor);
  ControlOptions control;
  const CLI::App* controlCommand = AddControlCommand(app, control);
  const auto command = [&]() -> int {
    try {
      app.parse(arguments.Count(), arguments.Values());
    } catch (const CLI::ParseError& error) {
      return app.exit(error) == 0 ? kAllSent : kUsageError;
    }
    if (*controlCommand) return RunControlCommand(control, std::cout, std::cerr);
    // The one serial backend of the program, made once the command is known to need it.
    const std::unique_ptr<brannoc::serial::SerialApi> serial =
        brannoc::serial::MakeSystemSerialApi();
    if (*sendCommand) return RunSendCommand(send, *serial, std::cout, std::cerr);
    if (*answerCommand) return RunAnswerCommand(answer, *serial, std::cout, std::cerr);
    if (*runCommand) return RunRunCommand(run, *serial, std::cout, std::cerr);
    if (*monitorCommand) return RunMonitorCommand(monitor, *serial, std::cout, std::cerr);
    return RunPortsCommand(ports, std::cout);
  };
  // Help, a listing or a monitor's output that did not reach its reader is a failure too.
  return WithOutputChecked(command(), std::cout, std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
  // The commands keep their failures as data; what still escapes (memory exhausted, say) ends the
  // program with its words rather than with an abort.
  try {
    return RunProgram(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "brannoc-cli: " << error.what() << std::endl;
  } catch (...) {
    std::cerr << "brannoc-cli: an unexpected failure ended the program" << std::endl;
  }
  return brannoc::cli::kSomeFailed;
}
