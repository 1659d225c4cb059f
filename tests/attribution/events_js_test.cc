// The event modules driven by a bundle script on the runtime: subscriptions,
// listen(), the pending slots and what the script receives.

#include <gtest/gtest.h>

#include <mutex>

#include "attribution/bridge.h"
#include "attribution/modules/attribution_modules.h"
#include "platform/dispatch/main_queue.h"
#include "platform/sdk/recording_air_bridge.h"
#include "platform/uiruntime/runtime_host.h"

namespace quorvi::attribution {
namespace {

using uikit::Value;

class EventsScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdk::AirBridge::setShared(sdk_);
    PendingReports::setShared(pending_);
    startBridgeWithConfiguration(*sdk_, *pending_, nullptr, "t", "quorvi", nullptr);
  }
  void TearDown() override {
    host_.reset();
    dispatch::MainQueue::shared().runUntilIdle();
    PendingReports::setShared(nullptr);
    sdk::AirBridge::setShared(nullptr);
  }

  // Starts a runtime with the attribution modules and runs `script` in it.
  void run(std::string_view script) {
    if (!host_) {
      uiruntime::RuntimeHost::Options options;
      options.consoleOutput = [this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
      };
      options.moduleFilter = [](const uiruntime::ModuleClass& c) {
        return c.moduleName.rfind("Attribution", 0) == 0 || c.moduleName == "DeeplinkEvents";
      };
      host_ = std::make_unique<uiruntime::RuntimeHost>(std::move(options));
    }
    host_->evaluate(script, "test.js");
    dispatch::MainQueue::shared().runUntilIdle();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  std::shared_ptr<sdk::RecordingAirBridge> sdk_ = std::make_shared<sdk::RecordingAirBridge>();
  std::shared_ptr<PendingReports> pending_ = std::make_shared<PendingReports>(
      [](std::function<void()> task) { dispatch::MainQueue::shared().async(std::move(task)); });
  std::unique_ptr<uiruntime::RuntimeHost> host_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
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
