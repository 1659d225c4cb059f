// quorvi-store: inspect and edit the two stores of the quorvi host, for example
// copies taken off a device. Exit status: 0 success, 1 a failed operation (one
// line on stderr), 2 bad arguments (the usage on stderr).

#include <iostream>

#include "tools/store/commands.h"
#include "tools/store/serve/serve_command.h"

int main(int argc, char** argv) {
  CLI::App app{"quorvi-store: inspect and edit quorvi key-value stores and string storage"};
  app.require_subcommand(1);
  app.failure_message(CLI::FailureMessage::help);
  int exitCode = 0;
  quorvi::tools::addKvCommands(app, exitCode);
  quorvi::tools::addStringsCommands(app, exitCode);
  quorvi::tools::addServeCommand(app, exitCode);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  return exitCode;
}
