#pragma once
// The desktop host: what the phone's system does around the application, done
// from the command line of `quorvi`, headless.
//
//   quorvi [--resources DIR] [--home DIR] [--launch-url URL] [--open-url URL]...
//          [--continue-activity URL]... [--interactive] [--log-level N]
//
// Before launch (prepareDesktopHost): the main bundle is the resources folder,
// the container the home folder; the attribution SDK is the desktop one, its
// reports delivered on the main queue and its links filtered by the
// configuration's "linkSchemes"/"linkDomains"; the pending attribution reports
// are handed to the main thread; --launch-url goes into the launch options.
//
// After the launch callback has returned (DesktopHost::run): the --open-url and
// --continue-activity links are delivered through the two link callbacks, in the
// order given, before the main run loop takes any other task. With --interactive,
// standard input is read one command a line: "open-url URL",
// "continue-activity URL", "memory-warning", "quit"; standard error says
// "quorvi: ready: ..." when the host reads commands, and "quorvi: listening: ..."
// once the bundle listens for deep links (until then only the latest link is held
// for it; every link sent after that line arrives). A memory warning (also
// SIGUSR1) reaches the application delegate and empties the string storage's
// value cache (a debug line says so). The host then serves the main queue and exits 0 once nothing is
// left to do anywhere (main queue, JS thread, module queues, timers) and, in
// interactive mode, standard input has ended or said "quit". A fatal error ends
// the process earlier with its message on stderr and a non-zero status.
//
// --log-level N (or the environment variable QUORVI_LOG_LEVEL) lowers the log
// threshold for debugging: 0 debug, 1 info, 2 warning, 3 error; it sets the
// desktop SDK's floor (debug lines of every SDK call, secrets masked), the
// key-value stores' threshold (their open, growth and recovery lines), and the
// log's line threshold, which drops every line below the level whichever
// subsystem wrote it (util/log/log_sink.h).
//
// Thread-safety: main thread.

#include <memory>
#include <optional>

#include "platform/uikit/application.h"
#include "platform/uikit/launch_arguments.h"

namespace quorvi::shell {

class DesktopHost final : public uikit::ApplicationHost {
 public:
  explicit DesktopHost(uikit::LaunchArguments arguments);

  [[nodiscard]] uikit::LaunchOptionsPtr launchOptions(int argc, char** argv) override;
  [[nodiscard]] int run(uikit::Application& application, bool launched) override;

  // Delivers one command to `application` (a memory warning also empties the
  // string storage's value cache). Main thread.
  static void deliver(uikit::Application& application, const uikit::HostCommand& command);

 private:
  const uikit::LaunchArguments arguments_;
};

// Prepares the process from its command line and installs the DesktopHost.
// Returns nullopt to go on with UIApplicationMain, or the exit status when the
// command line asked for help or could not be used (the message is printed).
// Blocks SIGUSR1 for the whole process: call it before any thread is started.
[[nodiscard]] std::optional<int> prepareDesktopHost(int argc, char** argv,
                                                    const char* defaultResources);

}  // namespace quorvi::shell
