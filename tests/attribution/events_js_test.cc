// The event modules driven by a bundle script on the runtime: subscriptions,
// listen(), the pending slots and what the script receives.

#include <gtest/gtest.h>

#include <optional>

#include "attribution/bridge.h"
#include "attribution/modules/attribution_modules.h"
#include "platform/dispatch/main_queue.h"
#include "platform/sdk/recording_air_bridge.h"
#include "tests/support/script_harness.h"

namespace quorvi::attribution {
namespace {

using uikit::Value;

class EventsScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdk::AirBridge::setShared(sdk_);
    PendingReports::setShared(pending_);
    startBridgeWithConfiguration(*sdk_, *pending_, nullptr, "t", "quorvi", nullptr);
    script_.emplace(registerAttributionModules, [](const uiruntime::ModuleClass& c) {
      return c.moduleName.rfind("Attribution", 0) == 0 || c.moduleName == "DeeplinkEvents";
    });
  }
  void TearDown() override {
    script_.reset();
    PendingReports::setShared(nullptr);
    sdk::AirBridge::setShared(nullptr);
  }

  void run(std::string_view script) { script_->run(script); }
  std::vector<std::string> lines() { return script_->lines(); }

  std::shared_ptr<sdk::RecordingAirBridge> sdk_ = std::make_shared<sdk::RecordingAirBridge>();
  std::shared_ptr<PendingReports> pending_ = std::make_shared<PendingReports>(
      [](std::function<void()> task) { dispatch::MainQueue::shared().async(std::move(task)); });
  // A runtime with the attribution modules, started once the bridge is.
  std::optional<test_support::ScriptHarness> script_;
};

constexpr std::string_view kSubscribeBoth = R"(
  const links = new NativeEventEmitter(NativeModules.DeeplinkEvents);
  links.addListener('airbridge.deeplink', (link) => console.log('deeplink ' + link));
  const results = new NativeEventEmitter(NativeModules.AttributionEvents);
  results.addListener('airbridge.attribution', (r) => console.log('attribution ' + JSON.stringify(r)));
)";

TEST_F(EventsScriptTest, OnlyTheLatestReportBeforeListeningReachesTheBundle) {
  sdk_->reportDeeplink("quorvi://one");
  sdk_->reportDeeplink("quorvi://two");
  sdk_->reportAttribution({{"n", Value(1)}});
  sdk_->reportAttribution({{"n", Value(2)}});
  // The reports reach their slots on the main queue: all four land there
  // before the bundle listens, not raced against the script below.
  dispatch::MainQueue::shared().runUntilIdle();
  run(std::string(kSubscribeBoth) +
      "NativeModules.DeeplinkEvents.listen(); NativeModules.AttributionEvents.listen();");
  EXPECT_EQ(lines(), (std::vector<std::string>{"deeplink quorvi://two", "attribution {\"n\":2}"}));

  // Listening again flushes nothing; later reports flow at once.
  run("NativeModules.DeeplinkEvents.listen();");
  sdk_->reportDeeplink("quorvi://three");
  dispatch::MainQueue::shared().runUntilIdle();
  EXPECT_EQ(lines().back(), "deeplink quorvi://three");
  EXPECT_EQ(lines().size(), 3u);
}

TEST_F(EventsScriptTest, ListeningBeforeSubscribingLosesTheHeldReport) {
  sdk_->reportDeeplink("quorvi://lost");
  run("NativeModules.DeeplinkEvents.listen();");
  run(kSubscribeBoth);
  sdk_->reportDeeplink("quorvi://kept");
  dispatch::MainQueue::shared().runUntilIdle();
  EXPECT_EQ(lines(), std::vector<std::string>{"deeplink quorvi://kept"});
  EXPECT_FALSE(pending_->deeplinkSlot().held());
}

TEST_F(EventsScriptTest, DeviceIdentifierResolvesThePromise) {
  sdk_->setDeviceUuid("6f1c1f0e-0000-4000-8000-000000000001");
  run("NativeModules.AttributionUser.getDeviceUUID().then((id) => console.log('uuid ' + id));");
  EXPECT_EQ(lines(), std::vector<std::string>{"uuid 6f1c1f0e-0000-4000-8000-000000000001"});
}

}  // namespace
}  // namespace quorvi::attribution
