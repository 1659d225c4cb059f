// BuildEnv and Linking given wrong input: what a bundle script can pass or do
// to them, keys the environment lookup does not know, and launch options or
// activities that hold no usable link. Each case gets its error or its quiet
// answer, and afterwards the environment table and the stored launch options
// are what they were.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uikit/launch_options.h"
#include "platform/uikit/value.h"
#include "shell/environment.h"
#include "shell/modules/build_env.h"
#include "shell/modules/linking.h"
#include "shell/modules/shell_modules.h"
#include "tests/support/script_harness.h"

namespace quorvi::shell {
namespace {

// 10 MiB, used for an oversized lookup key and an oversized launch URL.
constexpr std::size_t kBig = 10 * 1024 * 1024;

// Throws instead of dereferencing an empty optional, so a bad test URL fails the test with its
// text.
uikit::Url url(std::string_view text) {
  std::optional<uikit::Url> parsed = uikit::Url::parse(text);
  if (!parsed) throw std::invalid_argument("bad test URL: " + std::string(text));
  return *parsed;
}

class ShellBadInputTest : public ::testing::Test {
 protected:
  // Every case must leave exactly this pointer in place. TearDown clears it so later tests start
  // without launch options.
  void SetUp() override { URTLinking::setLaunchOptions(launch_); }
  void TearDown() override { URTLinking::setLaunchOptions(nullptr); }

  const uikit::LaunchOptionsPtr launch_ = uikit::launchOptionsWithUrl(url("quorvi://launch"));
};

TEST_F(ShellBadInputTest, WrongInputGetsItsAnswerAndLeavesTableAndLaunchOptionsAlone) {
  const EnvironmentTable table = BuildEnv::table();
  ASSERT_EQ(table.size(), 3u);
  // Only BuildEnv and Linking are exposed to the script.
  test_support::ScriptHarness script(registerShellModules, [](const uiruntime::ModuleClass& c) {
    return c.moduleName == "BuildEnv" || c.moduleName == "Linking";
  });
  // A "url" event would show up as an unexpected line in any case below.
  script.run(
      "new NativeEventEmitter(NativeModules.Linking).addListener('url', (e) => show('url', e));");

  // Defers the statements until the case runs. attempt reports a thrown error as a "throws ..."
  // line instead of failing.
  auto js = [&script](const char* statements) {
    return [&script, statements] { return script.attempt(statements); };
  };
  // The bundle's initial-link answer while the launch options are `options`.
  auto initialLinkWith = [&](uikit::LaunchOptionsPtr options) {
    // Swaps in `options` only for this call and restores launch_ afterwards, so the check below
    // the cases still holds.
    return [&, options] {
      URTLinking::setLaunchOptions(options);
      auto printed =
          script.run("NativeModules.Linking.getInitialURL().then((link) => show(link));");
      URTLinking::setLaunchOptions(launch_);
      return printed;
    };
  };
  auto lookup = [](std::string key) {
    // Prints "absent" when the lookup gives nothing, so an empty value and a missing one stay
    // distinguishable.
    return [key] { return std::vector<std::string>{BuildEnv::lookup(key).value_or("absent")}; };
  };
  // The handler's answer for `activity`, then whatever the script received.
  auto continueActivity = [&](uikit::UserActivity activity) {
    return [&, activity] {
      // The handler's answer goes first, and any lines the script printed in reaction follow it. A
      // stray "url" event would therefore show up as an extra line.
      std::vector<std::string> seen{
          URTLinking::handleContinueUserActivity(activity) ? "handled" : "not handled"};
      for (std::string& line : script.run("")) seen.push_back(std::move(line));
      return seen;
    };
  };
  // Sets the dictionary type and the activity's own type separately, so cases can make them
  // disagree.
  auto withActivity = [](std::string dictionaryType, uikit::UserActivity activity) {
    auto options = std::make_shared<uikit::LaunchOptions>();
    options->userActivityDictionary =
        uikit::UserActivityDictionary{std::move(dictionaryType), std::move(activity)};
    return uikit::LaunchOptionsPtr(options);
  };
  const std::string web(uikit::kActivityTypeBrowsingWeb);

  struct Case {
    std::string what;
    std::function<std::vector<std::string>()> act;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // BuildEnv offers constants only; its class-level table and lookup are not the bundle's.
      {"lookup() from the bundle",
       js("NativeModules.BuildEnv.lookup('MODE')"),
       {"throws NativeModules.BuildEnv.lookup is not a function"}},
      {"table() from the bundle",
       js("NativeModules.BuildEnv.table()"),
       {"throws NativeModules.BuildEnv.table is not a function"}},
      {"constants under other names",
       js("const env = NativeModules.BuildEnv;"
          "show(Object.keys(env).sort(), [env.mode, env.Mode, env['MODE\\0'], env[' MODE'], "
          "env['\\uD800'], env[BIG]]"
          "    .every((v) => v === undefined))"),
       {R"(["AIRBRIDGE_APP_NAME","AIRBRIDGE_APP_TOKEN","MODE"] true)"}},
      // The bundle may change its own copy; the table and other runtimes keep theirs.
      {"the bundle changes its copy",
       js("const env = NativeModules.BuildEnv; env.MODE = 5; delete env.AIRBRIDGE_APP_NAME; "
          "env.EXTRA = BIG;"
          "show(env.MODE, Object.keys(env).length)"),
       {"5 3"}},
      {"lookup(\"mode\")", lookup("mode"), {"absent"}},
      {"lookup(\"Mode\")", lookup("Mode"), {"absent"}},
      {"lookup(\"\")", lookup(""), {"absent"}},
      {"lookup(\" MODE\")", lookup(" MODE"), {"absent"}},
      {"lookup(\"MODE\\0\")", lookup(std::string("MODE\0", 5)), {"absent"}},
      {"lookup(\"\\0MODE\")", lookup(std::string("\0MODE", 5)), {"absent"}},
      {"lookup(lone surrogate)", lookup("\xED\xA0\x80"), {"absent"}},
      {"lookup(not UTF-8)", lookup("MODE\xFF"), {"absent"}},
      {"lookup(10 MiB)", lookup("MODE" + std::string(kBig, 'E')), {"absent"}},
      {"lookup(token key + NUL)", lookup(std::string("AIRBRIDGE_APP_TOKEN\0", 20)), {"absent"}},

      // Linking: getInitialURL takes no arguments and ignores extra ones.
      {"getInitialURL with extra arguments",
       js("NativeModules.Linking.getInitialURL(5, null, () => 1, Symbol('s'), BIG).then((link) => "
          "show(link))"),
       {R"("quorvi://launch")"}},
      {"getInitialURL without its object",
       js("const f = NativeModules.Linking.getInitialURL; f().then((link) => show(link))"),
       {R"("quorvi://launch")"}},
      {"the handlers from the bundle",
       js("const L = NativeModules.Linking;"
          "show([L.handleOpenUrl, L.handleContinueUserActivity, L.setLaunchOptions].map((f) => "
          "typeof f))"),
       {R"(["undefined","undefined","undefined"])"}},
      {"no launch options", initialLinkWith(nullptr), {"null"}},
      {"empty launch options", initialLinkWith(std::make_shared<uikit::LaunchOptions>()), {"null"}},
      {"web activity without a page",
       initialLinkWith(withActivity(web, uikit::UserActivity{web, std::nullopt})),
       {"null"}},
      {"other activity with a page",
       initialLinkWith(
           withActivity("com.example.other",
                        uikit::UserActivity{"com.example.other", url("https://a.example/page")})),
       {"null"}},
      {"web page under another dictionary type",
       initialLinkWith(withActivity("com.example.other",
                                    uikit::UserActivity::browsingWeb(url("https://a.example/p")))),
       {"null"}},
      {"URL and activity: the URL wins",
       initialLinkWith([&] {
         // Copies options that already hold a web activity and then adds a URL, so both sources
         // are present and the URL must be the one chosen.
         auto options = std::make_shared<uikit::LaunchOptions>(*withActivity(
             web, uikit::UserActivity::browsingWeb(url("https://a.example/activity"))));
         options->url = url("quorvi://url");
         return uikit::LaunchOptionsPtr(options);
       }()),
       {R"("quorvi://url")"}},
      {"a 10 MiB launch URL",
       initialLinkWith(
           uikit::launchOptionsWithUrl(url("https://a.example/" + std::string(kBig, 'x')))),
       {"\"https://a.example/xxxxxxxxxxxxxxxxxxxxxx...<" + std::to_string(18 + kBig) +
        " chars>\""}},
      {"a launch URL with an escaped NUL",
       initialLinkWith(uikit::launchOptionsWithUrl(url("quorvi://a%00b"))),
       {R"("quorvi://a%00b")"}},
      {"continuing another activity",
       continueActivity(uikit::UserActivity{"com.example.other", url("https://a.example/page")}),
       {"not handled"}},
      {"continuing a web activity without a page",
       continueActivity(uikit::UserActivity{web, std::nullopt}),
       {"not handled"}},
  };
  // After every case, the table and the stored launch options pointer must be unchanged. So no
  // case, not even one that throws, may alter shared state.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.act(), c.expected);
    EXPECT_EQ(BuildEnv::table(), table);
    EXPECT_EQ(URTLinking::launchOptions(), launch_);
  }
  // The throwing cases were caught by attempt, and no error escaped the script uncaught.
  EXPECT_EQ(script.host().uncaughtErrorCount(), 0u);

  // A new runtime must still see the original three entries. The earlier case that changed MODE
  // and deleted a key changed only that runtime's copy. The token is compared as a JSON literal
  // inside the script, so only its match is printed.
  test_support::ScriptHarness fresh(
      registerShellModules, [](const uiruntime::ModuleClass& c) { return c.moduleName == "BuildEnv"; });
  EXPECT_EQ(fresh.run("const env = NativeModules.BuildEnv;"
                      "show(env.MODE, env.AIRBRIDGE_APP_NAME, env.AIRBRIDGE_APP_TOKEN === " +
                      uikit::toJson(uikit::Value(table.at("AIRBRIDGE_APP_TOKEN"))) +
                      ", Object.keys(env).length)"),
            (std::vector<std::string>{R"("production" "quorvi" true 3)"}));
}

}  // namespace
}  // namespace quorvi::shell
