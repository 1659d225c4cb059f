#include "shell/app/desktop_host.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "attribution/bridge.h"
#include "attribution/pending_reports.h"
#include "platform/dispatch/idle_tracker.h"
#include "platform/dispatch/main_queue.h"
#include "platform/launch/base_app_delegate.h"
#include "util/log/log_level.h"
#include "util/log/log_sink.h"
#include "util/log/report.h"
#include "util/posix/file_io.h"
#include "platform/sdk/desktop_air_bridge.h"
#include "platform/uikit/bundle.h"
#include "platform/uikit/container.h"
#include "quorvi/version.h"
#include "stringstore/string_storage.h"

namespace quorvi::shell {
namespace {

// The host's own lines are info lines; the log level hides them like any other.
void hostLog(const std::string& message) { log::writeLine("[I] <quorvi> " + message); }

// The SDK's floor for a threshold of the system's log levels (0 debug .. 3 error).
int sdkLevelFor(int threshold) { return std::clamp(5 - threshold, 1, 5); }

// The threshold asked for by --log-level or QUORVI_LOG_LEVEL; an error message
// when either is not a whole number from 0 to 3.
std::variant<std::optional<int>, std::string> logThreshold(const uikit::LaunchArguments& arguments) {
  if (arguments.logLevel) {
    if (*arguments.logLevel < 0 || *arguments.logLevel > 3) {
      return "--log-level " + std::to_string(*arguments.logLevel) +
             " is out of range: 0 (debug), 1 (info), 2 (warning) or 3 (error)";
    }
    return arguments.logLevel;
  }
  log::LevelSetting fromEnvironment = log::logLevelFromEnvironment();
  if (!fromEnvironment.error.empty()) return fromEnvironment.error;
  return fromEnvironment.level;
}

// The host's own debug lines (a memory warning delivered) pass this threshold;
// --log-level 0 lowers it through the ceiling.
constinit log::Threshold gHostThreshold{static_cast<int>(log::Level::kInfo)};

// Turns SIGUSR1 into memory warnings on the main queue. The thread waits for the
// signal for the rest of the process and is not work the host waits for.
void watchMemorySignal() {
  std::thread([] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) return;
      dispatch::MainQueue::shared().async([] {
        if (uikit::Application* application = uikit::Application::shared()) {
          DesktopHost::deliver(*application,
                               uikit::HostCommand{uikit::HostCommand::Kind::kMemoryWarning, {}});
        }
      });
    }
  }).detach();
}

// Writes one line of the host's own to standard error in a single write(), as
// the log does, so that a log line another thread writes at the same moment can
// never land inside it.
void sayLine(std::string line) {
  line.push_back('\n');
  (void)posix::writeFully(STDERR_FILENO, line);
}

// Reads one line of standard input without buffering beyond it. False at the end
// of input.
bool readLine(std::string& line) {
  line.clear();
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !line.empty();
    if (c == '\n') return true;
    line.push_back(c);
  }
}

// Reads interactive commands and hands each to the main thread. The host counts
// as busy until the end of input or "quit" has been handled there.
void readCommands(uikit::Application& application) {
  dispatch::IdleTracker::shared().begin();
  std::thread([&application] {
    std::string line;
    while (readLine(line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      std::optional<uikit::HostCommand> command = uikit::parseHostCommand(line);
      if (!command) {
        // Only the command word: a link may carry credentials. A malformed
        // command is always reported, whatever the log level.
        const std::size_t begin = line.find_first_not_of(" \t");
        const std::string word = line.substr(begin, line.find_first_of(" \t", begin) - begin);
        if (word == "open-url" || word == "continue-activity") {
          sayLine("quorvi: " + word + ": expected one URL after the command word (the line was ignored)");
        } else if (word == "memory-warning" || word == "quit") {
          sayLine("quorvi: " + word + " takes nothing after it (the line was ignored)");
        } else {
          sayLine("quorvi: unknown command \"" + word +
                  "\" (expected: open-url URL, continue-activity URL, memory-warning, quit)");
        }
        continue;
      }
      if (command->kind == uikit::HostCommand::Kind::kQuit) break;
      dispatch::MainQueue::shared().async(
          [&application, command = std::move(*command)] { DesktopHost::deliver(application, command); });
    }
    dispatch::MainQueue::shared().async([] { dispatch::IdleTracker::shared().end(); });
  }).detach();
}

}  // namespace

DesktopHost::DesktopHost(uikit::LaunchArguments arguments) : arguments_(std::move(arguments)) {}

uikit::LaunchOptionsPtr DesktopHost::launchOptions(int, char**) {
  return arguments_.launchOptions();
}

void DesktopHost::deliver(uikit::Application& application, const uikit::HostCommand& command) {
  uikit::deliverHostCommand(application, command);
  if (command.kind == uikit::HostCommand::Kind::kMemoryWarning) {
    stringstore::handleMemoryPressure();
    if (gHostThreshold.reports(static_cast<int>(log::Level::kDebug))) {
      log::writeLine("[D] <quorvi> memory warning delivered to the application; string storage value cache emptied");
    }
  }
}

int DesktopHost::run(uikit::Application& application, bool) {
  // The links of the command line go first, before the run loop takes any task.
  for (const uikit::HostCommand& link : arguments_.links) deliver(application, link);
  if (arguments_.interactive) {
    // Said on stderr whatever the log level, so that a driver can wait for it.
    sayLine("quorvi: ready: reading commands from standard input (open-url URL, continue-activity URL, "
            "memory-warning, quit)");
    // Until the bundle listens for deep links only the latest link is held for
    // it; this second line says that every link sent after it arrives.
    if (std::shared_ptr<attribution::PendingReports> pending = attribution::PendingReports::shared()) {
      pending->whenListeningForDeeplinks(
          [] { sayLine("quorvi: listening: the bundle receives every link sent from now on"); });
    }
    readCommands(application);
  }

  dispatch::MainQueue& main = dispatch::MainQueue::shared();
  main.runUntilIdle();
  if (auto* base = dynamic_cast<uiruntime::BaseAppDelegate*>(application.delegate().get())) {
    base->shutDownRuntime();
  }
  // What the shutdown itself started (modules winding down) drains too.
  main.runUntilIdle();
  std::fflush(stdout);
  return 0;
}

std::optional<int> prepareDesktopHost(int argc, char** argv, const char* defaultResources) {
  // Before any thread exists, so that every thread inherits the mask and only
  // the watcher receives the signal.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") {
      std::cout << "quorvi " << QUORVI_VERSION << "\n";
      return 0;
    }
  }
  auto parsed = uikit::parseLaunchArguments(argc, argv, defaultResources);
  if (auto* exit = std::get_if<uikit::LaunchArgumentsExit>(&parsed)) {
    (exit->status == 0 ? std::cout : std::cerr) << exit->message << (exit->message.ends_with('\n') ? "" : "\n");
    return exit->status;
  }
  uikit::LaunchArguments arguments = std::get<uikit::LaunchArguments>(std::move(parsed));
  const auto threshold = logThreshold(arguments);
  if (const auto* error = std::get_if<std::string>(&threshold)) {
    std::cerr << "quorvi: " << *error << "\n";
    return 2;
  }
  const std::optional<int> level = std::get<std::optional<int>>(threshold);
  // Checked before the container is made, so that a mistyped folder leaves nothing behind.
  std::error_code ec;
  if (!std::filesystem::is_directory(arguments.resources, ec)) {
    std::cerr << "quorvi: the resources folder " << arguments.resources.string()
              << (std::filesystem::exists(arguments.resources, ec) ? " is not a folder" : " does not exist")
              << " (give the app's resources with --resources DIR)\n";
    return 1;
  }
  // Every line below the level is dropped, whichever subsystem wrote it:
  // "--log-level 3" shows no info line; no subsystem threshold is in force above it.
  if (level) log::applyLogLevel(*level);

  auto container = uikit::Container::open(arguments.home);
  if (auto* error = std::get_if<std::string>(&container)) {
    std::cerr << "quorvi: " << *error << "\n";
    return 1;
  }
  uikit::Container::setCurrent(std::get<uikit::Container>(container));
  auto bundle = std::make_shared<const uikit::Bundle>(arguments.resources);
  uikit::Bundle::setMain(bundle);

  auto postToMain = [](std::function<void()> task) {
    dispatch::MainQueue::shared().async(std::move(task));
  };
  attribution::PendingReports::setShared(std::make_shared<attribution::PendingReports>(postToMain));

  sdk::DesktopAirBridge::Options sdkOptions;
  sdkOptions.executor = postToMain;
  const std::optional<uikit::Value> configuration = attribution::readConfiguration(*bundle);
  sdkOptions.linkFilter = sdk::LinkFilter::fromConfiguration(
      configuration && configuration->isDictionary() ? &configuration->dictionary() : nullptr);
  if (level) {
    sdkOptions.minimumLogLevel = sdkLevelFor(*level);
  }
  sdk::AirBridge::setShared(std::make_shared<sdk::DesktopAirBridge>(std::move(sdkOptions)));

  watchMemorySignal();
  uikit::setApplicationHost(std::make_shared<DesktopHost>(std::move(arguments)));
  hostLog("resources " + bundle->resourcesDirectory().string());
  return std::nullopt;
}

}  // namespace quorvi::shell
