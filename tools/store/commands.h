#pragma once
// The subcommand groups of quorvi-store. Each group adds its subcommands to the
// application; a subcommand's callback stores its exit status in `exitCode`.

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>

namespace quorvi::tools {

// One line on stderr with the tool's prefix; returns `code`, the exit status.
inline int fail(int code, const std::string& message) {
  std::cerr << "quorvi-store: " << message << "\n";
  return code;
}

// One warning line on stderr with the tool's prefix.
inline void warn(const std::string& message) { std::cerr << "quorvi-store: warning: " << message << "\n"; }

// `quorvi-store kv ...`: key-value stores.
void addKvCommands(CLI::App& app, int& exitCode);

// `quorvi-store strings ...`: string storage folders.
void addStringsCommands(CLI::App& app, int& exitCode);

// `quorvi-store container --home DIR`: every store of an application container.
void addContainerCommand(CLI::App& app, int& exitCode);

}  // namespace quorvi::tools
