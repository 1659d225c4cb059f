#pragma once
// What the desktop host's command line tells the application, as the phone's
// system would: where the app's resources and container are, the launch
// options, and the links delivered after launch.
//
//   quorvi [--resources DIR] [--home DIR] [--launch-url URL] [--open-url URL]...
//          [--continue-activity URL]... [--interactive] [--log-level N]
//
// --open-url links go to the URL callback, --continue-activity links to the
// user-activity callback as web-browsing activities; both kinds keep the order in
// which they were given, across the two options. With --interactive the host
// also reads commands from standard input, one a line (parseHostCommand()).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/uikit/application.h"
#include "platform/uikit/launch_options.h"
#include "platform/uikit/url.h"

namespace quorvi::uikit {

// One link to deliver, or one interactive command.
struct HostCommand {
  enum class Kind { kOpenUrl, kContinueActivity, kMemoryWarning, kQuit };
  Kind kind;
  std::optional<Url> url;  // for kOpenUrl and kContinueActivity

  friend bool operator==(const HostCommand&, const HostCommand&) = default;
};

struct LaunchArguments {
  std::filesystem::path resources;
  std::filesystem::path home;
  std::optional<Url> launchUrl;
  std::vector<HostCommand> links;  // only kOpenUrl and kContinueActivity
  bool interactive = false;
  std::optional<int> logLevel;

  // The launch options for this launch: the launch URL, or null without one.
  [[nodiscard]] LaunchOptionsPtr launchOptions() const;
};

// The command line could not be used: the text to print and the exit status
// (0 for --help).
struct LaunchArgumentsExit {
  std::string message;
  int status;
};

// Parses the command line. `defaultResources` is used without --resources; the
// home defaults to Container::defaultHome(). A text given as a URL that is not
// one is an error naming the option.
[[nodiscard]] std::variant<LaunchArguments, LaunchArgumentsExit> parseLaunchArguments(
    int argc, const char* const* argv, const std::filesystem::path& defaultResources);

// One interactive command line: "open-url URL", "continue-activity URL",
// "memory-warning" or "quit", with surrounding blanks ignored. nullopt for
// anything else (including a URL that is not one).
[[nodiscard]] std::optional<HostCommand> parseHostCommand(std::string_view line);

// Delivers a link or memory warning to `application` through its callbacks.
// kQuit does nothing here; the host acts on it.
void deliverHostCommand(Application& application, const HostCommand& command);

}  // namespace quorvi::uikit
