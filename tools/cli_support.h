#pragma once
// The command-line conventions every quorvi tool shares (docs/tools.md):
// --version, the exit statuses of exit_codes.h in --help, one error prefix
// ("<tool>: "), and after a bad argument one line saying what is wrong plus a
// usage line, never the whole help.

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>
#include <string>

#include "quorvi/version.h"
#include "tools/exit_codes.h"

namespace quorvi::tools {

// The command path of `command`: "quorvi-store kv get".
inline std::string commandPath(const CLI::App* command) {
  std::string path = command->get_name();
  for (const CLI::App* parent = command->get_parent(); parent != nullptr; parent = parent->get_parent()) {
    path = parent->get_name() + " " + path;
  }
  return path;
}

// "usage: quorvi-store kv get --root ROOT --id ID [OPTIONS] KEY".
inline std::string usageLine(const CLI::App* command) {
  std::string line = "usage: " + commandPath(command);
  std::string positionals;
  for (const CLI::Option* option : command->get_options()) {
    if (option->get_positional()) {
      const std::string name = option->get_name();
      positionals += " " + (option->get_required() ? name : "[" + name + "]");
    } else if (option->get_required()) {
      std::string name = option->get_name(false, true);
      const std::size_t comma = name.find(',');
      if (comma != std::string::npos) name = name.substr(comma + 1);
      line += " " + name + " " + option->get_type_name();
    }
  }
  // Subcommands without a group are hidden from --help, and from this line.
  if (!command->get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); }).empty()) {
    line += " COMMAND";
  }
  return line + " [OPTIONS]" + positionals;
}

// Adds --version and the exit statuses to `app` and every subcommand's help.
inline void addConventions(CLI::App& app) {
  app.set_version_flag("--version", app.get_name() + " " + QUORVI_VERSION);
  std::function<void(CLI::App*)> footer = [&footer](CLI::App* command) {
    command->footer(kExitCodeHelp);
    for (CLI::App* sub : command->get_subcommands({})) footer(sub);
  };
  footer(&app);
}

// The first word at a level with subcommands that names none of them. The
// value of an option that takes one ("--runs 0") is not such a word.
inline std::optional<std::string> unknownSubcommand(CLI::App& app, int argc, char** argv) {
  CLI::App* level = &app;
  for (int i = 1; i < argc && level != nullptr; ++i) {
    const std::string word = argv[i];
    if (!word.empty() && word[0] == '-') {
      const CLI::Option* option = word.find('=') == std::string::npos ? level->get_option_no_throw(word) : nullptr;
      if (option != nullptr && option->get_type_size_min() > 0) ++i;  // its value
      continue;
    }
    if (word.empty()) continue;
    if (level->get_subcommands({}).empty()) return std::nullopt;
    CLI::App* next = nullptr;
    for (CLI::App* sub : level->get_subcommands({})) {
      if (sub->check_name(word)) next = sub;
    }
    if (next == nullptr) return word;
    level = next;
  }
  return std::nullopt;
}

// Parses the command line. Returns the exit status when parsing ended the run
// (help, version, a bad argument), std::nullopt when the callbacks ran.
inline std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv) {
  const std::string prefix = app.get_name() + ": ";
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);  // --help, --version
  } catch (const CLI::ParseError& e) {
    CLI::App* command = &app;
    for (;;) {
      auto subs = command->get_subcommands();
      if (subs.empty()) break;
      command = subs.front();
    }
    if (command->get_subcommands({}).empty() || !unknownSubcommand(app, argc, argv)) {
      std::cerr << prefix << e.what() << "\n";
    } else {
      std::cerr << prefix << "unknown subcommand " << *unknownSubcommand(app, argc, argv) << "\n";
    }
    std::cerr << usageLine(command) << "\nRun '" << commandPath(command) << " --help' for more.\n";
    return kExitUsage;
  }
  return std::nullopt;
}

}  // namespace quorvi::tools
