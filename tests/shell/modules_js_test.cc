// BuildEnv and Linking seen from a bundle script, and the path of links that
// arrive while the app runs: they reach the script as deep-link events only.

#include <gtest/gtest.h>

#include <optional>

#include "attribution/bridge.h"
#include "attribution/modules/attribution_modules.h"
#include "platform/dispatch/main_queue.h"
#include "platform/sdk/desktop_air_bridge.h"
#include "platform/uikit/application.h"
#include "shell/link_routing.h"
#include "shell/modules/linking.h"
#include "shell/modules/shell_modules.h"
#include "tests/support/script_harness.h"

namespace quorvi::shell {
namespace {

// Registers both the shell and the attribution modules, but exposes only BuildEnv, Linking and
// DeeplinkEvents to the script.
class ShellModulesScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto registerModules = [](uiruntime::ModuleRegistry& registry) {
      registerShellModules(registry);
      attribution::registerAttributionModules(registry);
    };
    script_.emplace(registerModules, [](const uiruntime::ModuleClass& c) {
      return c.moduleName == "BuildEnv" || c.moduleName == "Linking" ||
             c.moduleName == "DeeplinkEvents";
    });
  }
  void TearDown() override {
    // The script goes first, then the shared launch options, pending reports and SDK are cleared,
    // so the next test starts with no shared state left over.
    script_.reset();
    URTLinking::setLaunchOptions(nullptr);
    attribution::PendingReports::setShared(nullptr);
    sdk::AirBridge::setShared(nullptr);
  }

  void run(std::string_view script) { script_->run(script); }
  std::vector<std::string> lines() { return script_->lines(); }

  // A runtime with the shell's modules; reset before the process-wide state is.
  std::optional<test_support::ScriptHarness> script_;
};

TEST_F(ShellModulesScriptTest, BuildEnvOffersExactlyTheThreeEntries) {
  run(R"(
    const env = NativeModules.BuildEnv;
    console.log(Object.keys(env).sort().join(','));
    console.log(env.MODE + ' ' + env.AIRBRIDGE_APP_NAME + ' ' + env.AIRBRIDGE_APP_TOKEN.length);
  )");
  // Only the token's length is printed, never its value.
  EXPECT_EQ(lines(), (std::vector<std::string>{"AIRBRIDGE_APP_NAME,AIRBRIDGE_APP_TOKEN,MODE",
                                               "production quorvi 32"}));
}

TEST_F(ShellModulesScriptTest, InitialLinkComesFromTheLaunchOptions) {
  URTLinking::setLaunchOptions(uikit::launchOptionsWithActivity(
      uikit::UserActivity::browsingWeb(*uikit::Url::parse("https://quorvi.example/start"))));
  run("NativeModules.Linking.getInitialURL().then((u) => console.log('initial ' + u));");
  // After the options are cleared, the same call gives null, so each call reads the options
  // current at that moment.
  URTLinking::setLaunchOptions(nullptr);
  run("NativeModules.Linking.getInitialURL().then((u) => console.log('initial ' + u));");
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"initial https://quorvi.example/start", "initial null"}));
}

// The application's link callbacks as the shell answers them.
class RoutingDelegate final : public uikit::ApplicationDelegate {
 public:
  // Both callbacks go through the shared SDK, which must be set before anything is delivered to
  // the application.
  bool openUrl(uikit::Application&, const uikit::Url& url, const uikit::Dictionary&) override {
    return routeOpenUrl(*sdk::AirBridge::shared(), url);
  }
  bool continueUserActivity(uikit::Application&, const uikit::UserActivity& activity,
                            const uikit::RestorationHandler&) override {
    return routeUserActivity(*sdk::AirBridge::shared(), activity);
  }
};

TEST_F(ShellModulesScriptTest, LinksAfterLaunchArriveAsDeepLinksAndNeverAsUrlEvents) {
  // The SDK and the pending reports both post to the process main queue, which the test drains
  // with runUntilIdle.
  auto post = [](std::function<void()> task) {
    dispatch::MainQueue::shared().async(std::move(task));
  };
  auto sdk =
      std::make_shared<sdk::DesktopAirBridge>(sdk::DesktopAirBridge::Options{post, {}, "", 0});
  auto pending = std::make_shared<attribution::PendingReports>(post);
  sdk::AirBridge::setShared(sdk);
  attribution::PendingReports::setShared(pending);
  // The bridge is started before any link arrives, as it is at launch.
  attribution::startBridgeWithConfiguration(*sdk, *pending, nullptr, "t", "quorvi", nullptr);
  uikit::Application application(std::make_shared<RoutingDelegate>());

  // Delivery returns true because routing always reports a link as handled.
  EXPECT_TRUE(application.deliverOpenUrl(*uikit::Url::parse("quorvi://before-1")));
  EXPECT_TRUE(application.deliverOpenUrl(*uikit::Url::parse("quorvi://before-2")));
  // The SDK reports on the main queue: both links are reported before the
  // bundle listens, not raced against the script below.
  dispatch::MainQueue::shared().runUntilIdle();
  // Both listeners are added, then listen() starts deep-link delivery. Only the latest held link,
  // before-2, reaches the script, and before-1 is never emitted.
  run(R"(
    new NativeEventEmitter(NativeModules.Linking)
        .addListener('url', (e) => console.log('url ' + e.url));
    new NativeEventEmitter(NativeModules.DeeplinkEvents)
        .addListener('airbridge.deeplink', (l) => console.log('deeplink ' + l));
    NativeModules.DeeplinkEvents.listen();
  )");
  EXPECT_TRUE(application.deliverContinueUserActivity(
      uikit::UserActivity::browsingWeb(*uikit::Url::parse("https://quorvi.example/after"))));
  // Lets the posted report for the activity's page reach the script.
  dispatch::MainQueue::shared().runUntilIdle();
  // Neither line is a "url" event, so routed links reach the script only as deep links.
  EXPECT_EQ(lines(), (std::vector<std::string>{"deeplink quorvi://before-2",
                                               "deeplink https://quorvi.example/after"}));

  // The module's own handler, which the shell never calls, is what would fire "url".
  URTLinking::handleOpenUrl(*uikit::Url::parse("quorvi://direct"));
  dispatch::MainQueue::shared().runUntilIdle();
  // Only the last line is checked: the direct handler is what emits the "url" event.
  EXPECT_EQ(lines().back(), "url quorvi://direct");
}

}  // namespace
}  // namespace quorvi::shell
