#include "shell/app/desktop_host.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <variant>

#include "attribution/bridge.h"
#include "attribution/pending_reports.h"
#include "kvstore/kv_log.h"
#include "platform/dispatch/idle_tracker.h"
#include "platform/dispatch/main_queue.h"
#include "platform/launch/base_app_delegate.h"
#include "platform/log/log_sink.h"
#include "platform/sdk/desktop_air_bridge.h"
#include "platform/uikit/bundle.h"
#include "platform/uikit/container.h"
#include "stringstore/string_storage.h"

namespace quorvi::shell {
namespace {

void hostLog(const std::string& message) { log::writeLine("[I] <quorvi> " + message); }

// The SDK's floor for a threshold of the system's log levels (0 debug .. 3 error).
int sdkLevelFor(int threshold) { return std::clamp(5 - threshold, 1, 5); }

std::optional<int> logThreshold(const uikit::LaunchArguments& arguments) {
  if (arguments.logLevel) return arguments.logLevel;
  if (const char* text = std::getenv("QUORVI_LOG_LEVEL"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end != nullptr && *end == '\0') return static_cast<int>(std::clamp(value, 0L, 3L));
  }
  return std::nullopt;
}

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
        // Only the command word: a link may carry credentials.
        const std::size_t begin = line.find_first_not_of(" \t");
        const std::string word = line.substr(begin, line.find_first_of(" \t", begin) - begin);
        hostLog("unknown command \"" + word +
                "\" (expected: open-url URL, continue-activity URL, memory-warning, quit)");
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
  }
}

int DesktopHost::run(uikit::Application& application, bool) {
  // The links of the command line go first, before the run loop takes any task.
  for (const uikit::HostCommand& link : arguments_.links) deliver(application, link);
  if (arguments_.interactive) readCommands(application);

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

  auto parsed = uikit::parseLaunchArguments(argc, argv, defaultResources);
  if (auto* exit = std::get_if<uikit::LaunchArgumentsExit>(&parsed)) {
    (exit->status == 0 ? std::cout : std::cerr) << exit->message << (exit->message.ends_with('\n') ? "" : "\n");
    return exit->status;
  }
  uikit::LaunchArguments arguments = std::get<uikit::LaunchArguments>(std::move(parsed));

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
  if (std::optional<int> threshold = logThreshold(arguments)) {
    sdkOptions.minimumLogLevel = sdkLevelFor(*threshold);
    // The stores' registry sets its own threshold when the bundle installs the
    // module; the ceiling keeps the one asked for here.
    kvstore::setLogThresholdCeiling(*threshold);
  }
  sdk::AirBridge::setShared(std::make_shared<sdk::DesktopAirBridge>(std::move(sdkOptions)));

  watchMemorySignal();
  uikit::setApplicationHost(std::make_shared<DesktopHost>(std::move(arguments)));
  hostLog("resources " + bundle->resourcesDirectory().string());
  return std::nullopt;
}

}  // namespace quorvi::shell
