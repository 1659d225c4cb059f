#pragma once
// The subcommand groups of quorvi-store. Each group adds its subcommands to the
// application; a subcommand's callback stores its exit status in `exitCode`.

#include <CLI/CLI.hpp>

namespace quorvi::tools {

// `quorvi-store kv ...`: key-value stores.
void addKvCommands(CLI::App& app, int& exitCode);

// `quorvi-store strings ...`: string storage folders.
void addStringsCommands(CLI::App& app, int& exitCode);

// `quorvi-store container --home DIR`: every store of an application container.
void addContainerCommand(CLI::App& app, int& exitCode);

}  // namespace quorvi::tools
