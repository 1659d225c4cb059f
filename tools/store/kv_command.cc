// Placeholder until the kv subcommands land; replaced by their implementation.
#include "tools/store/commands.h"

namespace quorvi::tools {

void addKvCommands(CLI::App& app, int& exitCode) {
  app.add_subcommand("kv", "kv commands (not built yet)")->callback([&exitCode] { exitCode = 1; });
}

}  // namespace quorvi::tools
