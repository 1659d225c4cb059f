// quorvi-js: runs one script file on the engine with every native module the
// application's bundle sees available through the bundle globals
// (docs/bundle-api.md), for trying and testing bundle-facing behaviour.
//
//   quorvi-js FILE [--home DIR] [--resources DIR] [--list-modules]
//
// console.log lines go to stdout, each flushed as it is written. After the script has run, the
// tool serves the main queue until nothing is left to do anywhere (module queues,
// the JS thread, timers). Exit status: 0 success; 1 when the script throws (the
// error's message and stack on stderr), when a callback, listener or timer throws
// later, or when the file cannot be read or the home folder cannot be set up;
// 2 bad arguments or an unusable QUORVI_LOG_LEVEL (tools/exit_codes.h); 1 also
// when standard output could not be written.
//
// QUORVI_LOG_LEVEL=N (0 debug, 1 info, 2 warning, 3 error) sets the log level as
// it does for the host (docs/host.md).

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <variant>

#include <CLI/CLI.hpp>

#include "platform/dispatch/main_queue.h"
#include "util/log/log_level.h"
#include "platform/uikit/bundle.h"
#include "platform/uikit/container.h"
#include "platform/uiruntime/module_registry.h"
#include "platform/uiruntime/runtime_host.h"
#include "shell/modules/shell_modules.h"
#include "tools/checked_output.h"
#include "tools/cli_support.h"

namespace {

namespace fs = std::filesystem;
using quorvi::uiruntime::RuntimeHost;

bool readFile(const fs::path& path, std::string& contents) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "quorvi-js: cannot open " << path.string() << ": " << std::strerror(errno) << "\n";
    return false;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  contents = buffer.str();
  return true;
}

int run(const fs::path& file, const fs::path& home, const fs::path& resources) {
  std::string source;
  if (!readFile(file, source)) return 1;

  auto container = quorvi::uikit::Container::open(home);
  if (auto* error = std::get_if<std::string>(&container)) {
    std::cerr << "quorvi-js: " << *error << "\n";
    return 1;
  }
  quorvi::uikit::Container::setCurrent(std::get<quorvi::uikit::Container>(container));
  quorvi::uikit::Bundle::setMain(std::make_shared<quorvi::uikit::Bundle>(resources));

  RuntimeHost::Options options;
  options.uncaughtErrorHandler = [](const quorvi::script::ScriptError& error) {
    std::cerr << "Uncaught " << error.describe() << "\n" << std::flush;
  };
  int status = 0;
  {
    RuntimeHost host(std::move(options));
    try {
      host.evaluate(source, file.string());
    } catch (const quorvi::script::ScriptError& error) {
      std::cerr << error.describe() << "\n" << std::flush;
      status = 1;
    }
    quorvi::dispatch::MainQueue::shared().runUntilIdle();
    if (host.uncaughtErrorCount() > 0) status = 1;
  }
  // Work the shutdown itself started (a module's invalidate() posting) drains too.
  quorvi::dispatch::MainQueue::shared().runUntilIdle();
  return status;
}

int runTool(int argc, char** argv) {
  quorvi::shell::registerAppModules(quorvi::uiruntime::ModuleRegistry::global());
  CLI::App app{"Runs a script file with every native module of the quorvi host.", "quorvi-js"};
  std::string file;
  std::string home = quorvi::uikit::Container::defaultHome().string();
  std::string resources;
  bool listModules = false;
  app.add_option("FILE", file, "the script to run")->check(CLI::ExistingFile);
  app.add_option("--home", home, "the container folder (Documents/, Library/, Groups/)")
      ->capture_default_str();
  app.add_option("--resources", resources,
                 "the main bundle's resources folder (Info.plist); default: the script's folder");
  app.add_flag("--list-modules", listModules, "print the registered native modules and exit");
  quorvi::tools::addConventions(app);
  if (auto code = quorvi::tools::parseCommandLine(app, argc, argv)) return *code;
  const quorvi::log::LevelSetting level = quorvi::log::logLevelFromEnvironment();
  if (!level.error.empty()) {
    std::cerr << "quorvi-js: " << level.error << "\n";
    return quorvi::tools::kExitUsage;
  }
  if (level.level) quorvi::log::applyLogLevel(*level.level);
  if (listModules) {
    for (const auto& moduleClass : quorvi::uiruntime::ModuleRegistry::global().classes()) {
      std::cout << moduleClass.moduleName << " (" << moduleClass.className << ")\n";
    }
    return 0;
  }
  if (file.empty()) {
    std::cerr << "quorvi-js: a script FILE is required\n" << quorvi::tools::usageLine(&app) << "\n";
    return quorvi::tools::kExitUsage;
  }
  const fs::path script(file);
  const fs::path resourcesDir =
      resources.empty() ? fs::absolute(script).parent_path() : fs::path(resources);
  return run(script, home, resourcesDir);
}

}  // namespace

int main(int argc, char** argv) {
  // Every write to standard output is checked, up to its close: output that was
  // lost makes the exit status 1, with the reason on standard error.
  quorvi::tools::StandardOutputCheck output;
  return output.finish("quorvi-js", runTool(argc, argv));
}
