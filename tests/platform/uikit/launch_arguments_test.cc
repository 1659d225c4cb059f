/*
 * Tests two parsers. parseLaunchArguments turns the command line into LaunchArguments, or into a
 * LaunchArgumentsExit carrying a status and a message. parseHostCommand reads one interactive
 * command line. --open-url and --continue-activity both add to one links list in the order given,
 * while --launch-url becomes the launch options. Parse errors exit with status 2, and --help exits
 * with status 0.
 */
#include "platform/uikit/launch_arguments.h"

#include <gtest/gtest.h>

namespace quorvi::uikit {
namespace {

// Prepends a program name so that cases list only the options. It also passes the default
// resources folder, which applies when --resources is absent.
std::variant<LaunchArguments, LaunchArgumentsExit> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "quorvi");
  return parseLaunchArguments(static_cast<int>(args.size()), args.data(), "/default/resources");
}

TEST(LaunchArgumentsTest, LinksKeepTheirOrderAcrossBothOptions) {
  auto parsed = parse({"--resources", "/r", "--home", "/h", "--launch-url", "quorvi://start",
                       "--open-url", "quorvi://1", "--continue-activity", "https://example.com/2",
                       "--open-url", "quorvi://3", "--interactive", "--log-level", "0"});
  ASSERT_TRUE(std::holds_alternative<LaunchArguments>(parsed))
      << std::get<LaunchArgumentsExit>(parsed).message;
  const LaunchArguments& a = std::get<LaunchArguments>(parsed);
  EXPECT_EQ(a.resources, "/r");
  EXPECT_EQ(a.home, "/h");
  EXPECT_TRUE(a.interactive);
  EXPECT_EQ(a.logLevel, 0);
  using Kind = HostCommand::Kind;
  // The launch URL is not in links; only the two link options are, interleaved as given.
  EXPECT_EQ(a.links, (std::vector<HostCommand>{
                         {Kind::kOpenUrl, Url::parse("quorvi://1")},
                         {Kind::kContinueActivity, Url::parse("https://example.com/2")},
                         {Kind::kOpenUrl, Url::parse("quorvi://3")}}));
  LaunchOptionsPtr options = a.launchOptions();
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->url, Url::parse("quorvi://start"));
}

TEST(LaunchArgumentsTest, DefaultsAndErrors) {
  auto plain = parse({});
  ASSERT_TRUE(std::holds_alternative<LaunchArguments>(plain));
  EXPECT_EQ(std::get<LaunchArguments>(plain).resources, "/default/resources");
  // Without --launch-url there are no launch options at all, not an empty set.
  EXPECT_EQ(std::get<LaunchArguments>(plain).launchOptions(), nullptr);
  // logLevel is optional and stays empty without --log-level.
  EXPECT_FALSE(std::get<LaunchArguments>(plain).logLevel);

  struct Case {
    std::vector<const char*> args;
    int status;
    const char* messagePart;
  };
  const Case cases[] = {
      {{"--open-url", "not a url"}, 2, "--open-url: not a URL: not a url"},
      {{"--launch-url", ""}, 2, "--launch-url: not a URL"},
      {{"--bogus"}, 2, "bogus"},
      {{"--help"}, 0, "--continue-activity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.messagePart);
    auto parsed = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<LaunchArgumentsExit>(parsed));
    // Bad input exits with 2. --help exits with 0, and its message lists the options, checked here
    // through --continue-activity.
    EXPECT_EQ(std::get<LaunchArgumentsExit>(parsed).status, c.status);
    EXPECT_NE(std::get<LaunchArgumentsExit>(parsed).message.find(c.messagePart), std::string::npos)
        << std::get<LaunchArgumentsExit>(parsed).message;
  }
}

TEST(LaunchArgumentsTest, InteractiveCommands) {
  using Kind = HostCommand::Kind;
  const std::pair<const char*, std::optional<HostCommand>> cases[] = {
      {"open-url quorvi://x", HostCommand{Kind::kOpenUrl, Url::parse("quorvi://x")}},
      {"  continue-activity   https://e.com/p \r",
       HostCommand{Kind::kContinueActivity, Url::parse("https://e.com/p")}},
      {"memory-warning", HostCommand{Kind::kMemoryWarning, std::nullopt}},
      {"quit", HostCommand{Kind::kQuit, std::nullopt}},
      {"quit now", std::nullopt},
      {"open-url", std::nullopt},
      {"open-url not a url", std::nullopt},
      {"", std::nullopt},
      {"launch", std::nullopt},
  };
  for (const auto& [line, command] : cases) {
    SCOPED_TRACE(line);
    // Surrounding spaces and a trailing carriage return are ignored. An extra word, a missing or
    // invalid URL, an empty line or an unknown command give no command.
    EXPECT_EQ(parseHostCommand(line), command);
  }
}

}  // namespace
}  // namespace quorvi::uikit
