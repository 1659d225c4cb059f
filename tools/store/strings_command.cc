// Placeholder until the strings subcommands land; replaced by their implementation.
#include "tools/store/commands.h"

namespace quorvi::tools {

void addStringsCommands(CLI::App& app, int& exitCode) {
  app.add_subcommand("strings", "strings commands (not built yet)")->callback([&exitCode] { exitCode = 1; });
}

}  // namespace quorvi::tools
