/*
 * Turns the desktop host's command line and interactive input lines into launch data and host
 * commands. parseLaunchArguments() runs CLI11 over argv, fills in defaults and checks every URL
 * option, keeping --open-url and --continue-activity values in their combined command-line order.
 * parseHostCommand() reads one stdin line, and deliverHostCommand() forwards a command to the
 * Application's callbacks.
 */
#include "platform/uikit/launch_arguments.h"

#include <CLI/CLI.hpp>

#include "platform/uikit/container.h"

namespace quorvi::uikit {

// Each call builds a new options object, so code that compares launch options by identity must
// keep the one pointer it was handed.
LaunchOptionsPtr LaunchArguments::launchOptions() const {
  return launchUrl ? launchOptionsWithUrl(*launchUrl) : nullptr;
}

std::variant<LaunchArguments, LaunchArgumentsExit> parseLaunchArguments(
    int argc, const char* const* argv, const std::filesystem::path& defaultResources) {
  CLI::App app{"Runs the application in a resources folder, headless."};
  // The program name shown in help and error messages comes from the file name in argv[0].
  app.name(argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "quorvi");
  std::string resources;
  std::string home;
  std::string launchUrl;
  std::vector<std::string> openUrls;
  std::vector<std::string> activities;
  bool interactive = false;
  int logLevel = 0;
  app.add_option("--resources", resources, "The app's resources folder (main bundle)");
  app.add_option("--home", home, "The app's container folder");
  CLI::Option* launchOption =
      app.add_option("--launch-url", launchUrl, "A URL to put in the launch options");
  CLI::Option* openOption =
      app.add_option("--open-url", openUrls, "A URL to deliver after launch (repeatable)");
  CLI::Option* activityOption = app.add_option("--continue-activity", activities,
                                               "A web link to deliver as an activity (repeatable)");
  app.add_flag("--interactive", interactive, "Read commands from standard input");
  CLI::Option* levelOption =
      app.add_option("--log-level", logLevel, "Lower the log threshold for debugging");
  app.footer(
      "Exit status: 0 done, 1 a fatal error (a bundle that cannot run), a missing resources folder or "
      "output that could not be written, 2 usage error.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // CLI11 reports --help as a ParseError with exit code 0. That case returns the help text with
    // status 0; any other failure returns the message prefixed with the program name, with status
    // 2.
    const int status = error.get_exit_code();
    return LaunchArgumentsExit{status == 0 ? app.help() : app.get_name() + ": " + error.what(),
                               status == 0 ? 0 : 2};
  }

  LaunchArguments arguments;
  // An empty string means the option was absent or given empty, and the default applies.
  arguments.resources = resources.empty() ? defaultResources : std::filesystem::path(resources);
  arguments.home = home.empty() ? Container::defaultHome() : std::filesystem::path(home);
  arguments.interactive = interactive;
  // count() tells an explicit --log-level 0 apart from no option, which leaves logLevel empty.
  if (levelOption->count() > 0) arguments.logLevel = logLevel;
  auto urlFor = [&app](const std::string& text,
                       std::string_view option) -> std::variant<Url, LaunchArgumentsExit> {
    std::optional<Url> url = Url::parse(text);
    if (!url) {
      return LaunchArgumentsExit{
          app.get_name() + ": " + std::string(option) + ": not a URL: " + text, 2};
    }
    return *url;
  };
  // The check uses count(), so a --launch-url given empty text is still parsed and rejected,
  // because Url::parse refuses empty text.
  if (launchOption->count() > 0) {
    auto url = urlFor(launchUrl, "--launch-url");
    if (auto* exit = std::get_if<LaunchArgumentsExit>(&url)) return *exit;
    arguments.launchUrl = std::get<Url>(url);
  }
  // parse_order() lists one entry per value given, in command-line order.
  std::size_t nextOpen = 0;
  std::size_t nextActivity = 0;
  // Each value list keeps its own option's order, so the counters take the next value each time
  // that option comes up. For example, --open-url a --continue-activity b --open-url c yields open
  // a, activity b, open c. The first bad URL ends parsing.
  for (const CLI::Option* option : app.parse_order()) {
    const bool open = option == openOption;
    if (!open && option != activityOption) continue;
    const std::string& text = open ? openUrls.at(nextOpen++) : activities.at(nextActivity++);
    auto url = urlFor(text, open ? "--open-url" : "--continue-activity");
    if (auto* exit = std::get_if<LaunchArgumentsExit>(&url)) return *exit;
    arguments.links.push_back(
        HostCommand{open ? HostCommand::Kind::kOpenUrl : HostCommand::Kind::kContinueActivity,
                    std::get<Url>(url)});
  }
  return arguments;
}

std::optional<HostCommand> parseHostCommand(std::string_view line) {
  auto trim = [](std::string_view text) {
    const std::size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return std::string_view();
    const std::size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
  };
  // Example: "  open-url   x:y \n" gives word "open-url" and rest "x:y"; an all-blank line gives
  // an empty word and nullopt.
  line = trim(line);
  const std::size_t space = line.find_first_of(" \t");
  const std::string_view word = line.substr(0, space);
  const std::string_view rest =
      space == std::string_view::npos ? std::string_view() : trim(line.substr(space));
  // Commands without a URL must stand alone, so "quit now" is rejected.
  if (word == "memory-warning" && rest.empty()) {
    return HostCommand{HostCommand::Kind::kMemoryWarning, std::nullopt};
  }
  if (word == "quit" && rest.empty()) return HostCommand{HostCommand::Kind::kQuit, std::nullopt};
  if (word == "open-url" || word == "continue-activity") {
    // A missing URL leaves rest empty, which Url::parse rejects.
    std::optional<Url> url = Url::parse(rest);
    if (!url) return std::nullopt;
    return HostCommand{
        word == "open-url" ? HostCommand::Kind::kOpenUrl : HostCommand::Kind::kContinueActivity,
        std::move(url)};
  }
  return std::nullopt;
}

void deliverHostCommand(Application& application, const HostCommand& command) {
  switch (command.kind) {
    case HostCommand::Kind::kOpenUrl:
      // A link command without a URL is dropped without notice.
      if (command.url) application.deliverOpenUrl(*command.url);
      break;
    case HostCommand::Kind::kContinueActivity:
      if (command.url)
        application.deliverContinueUserActivity(UserActivity::browsingWeb(*command.url));
      break;
    case HostCommand::Kind::kMemoryWarning:
      application.deliverMemoryWarning();
      break;
    case HostCommand::Kind::kQuit:
      break;
  }
}

}  // namespace quorvi::uikit
