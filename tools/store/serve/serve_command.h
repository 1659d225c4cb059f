#pragma once
// `quorvi-store serve`: a live, read-only web view of an application container
// on 127.0.0.1 (web_server.h).

#include <CLI/CLI.hpp>

namespace quorvi::tools {

// Adds `serve` to the application; its callback runs the server until the
// process is ended and stores the exit status in `exitCode`.
void addServeCommand(CLI::App& app, int& exitCode);

}  // namespace quorvi::tools
