// The whole start-up of the application, observed on one timeline: AppDelegate's
// launch steps with the real environment table, bridge start-up and cloud
// configuration, the recording SDK, then the runtime instance, the bundle
// location query and what the bundle itself printed.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "platform/cloud/cloud_app.h"
#include "platform/dispatch/main_queue.h"
#include "platform/sdk/recording_air_bridge.h"
#include "shell/app/app_delegate.h"
#include "shell/environment.h"
#include "tests/support/temp_dir.h"

namespace quorvi::shell {
namespace {

// AppDelegate, with the bundle location query and the instance that asks it
// written into the timeline.
class TracingAppDelegate final : public AppDelegate {
 public:
  TracingAppDelegate(Services services, std::shared_ptr<sdk::CallLog> log,
                     uikit::LaunchOptionsPtr expectedOptions)
      : AppDelegate(std::move(services)),
        log_(std::move(log)),
        expectedOptions_(std::move(expectedOptions)) {}

  // Adds two timeline entries before the base query. The first says whether the instance's launch
  // options compare equal (==) to those passed to didFinishLaunchingWithOptions.
  std::optional<uikit::Url> bundleUrl(uiruntime::RuntimeInstance& instance) override {
    log_->add(instance.launchOptions() == expectedOptions_
                  ? "runtime instance with the launch options unchanged"
                  : "runtime instance with other launch options");
    log_->add("bundle location query");
    return AppDelegate::bundleUrl(instance);
  }

 private:
  std::shared_ptr<sdk::CallLog> log_;
  uikit::LaunchOptionsPtr expectedOptions_;
};

TEST(StartupOrderTest, EveryStepInOrderAndTheRunRequestAfterTheBundle) {
  test_support::TempDir resources;
  // The 60-second timeout shows up as setSessionTimeout 60000 in the expected log, and "debug" as
  // setLogLevel 5.
  resources.write("airbridge.json", R"({"logLevel": "debug", "sessionTimeoutSeconds": 60})");
  std::filesystem::copy_file(std::filesystem::path(QUORVI_TEST_SOURCE_DIR) /
                                 "examples/app/resources/GoogleService-Info.plist",
                             resources.path() / "GoogleService-Info.plist");
  resources.write("main.jsbundle",
                  "console.log('top-level code ran');"
                  "AppRegistry.registerComponent('quorvi', () => ({rootTag, initialProps}) =>"
                  "  console.log('run quorvi rootTag=' + rootTag + ' initialProps=' +"
                  "              JSON.stringify(initialProps)));");
  auto bundle = std::make_shared<const uikit::Bundle>(resources.path());
  auto log = std::make_shared<sdk::CallLog>();
  auto sdk = std::make_shared<sdk::RecordingAirBridge>(log);
  const uikit::LaunchOptionsPtr options =
      uikit::launchOptionsWithUrl(*uikit::Url::parse("quorvi://launch"));

  AppDelegate::Services services;
  services.configureCloud = [&] {
    log->add("cloud.configure");
    // Any configuration failure is thrown. It would escape didFinishLaunchingWithOptions and fail
    // the test instead of being reported some other way.
    cloud::CloudApp::configure(*bundle, nullptr, [](const std::string& message) {
      throw std::runtime_error(message);
    });
  };
  // Each key is logged before it is read from the real environment table, so the timeline shows
  // the order of the lookups.
  services.lookUpEnvironment = [&](std::string_view key) {
    log->add("environment: " + std::string(key));
    return environmentValue(key);
  };
  services.sdk = sdk;
  // Pending attribution reports are posted to the main queue and run only when the test drains it.
  services.pendingReports = std::make_shared<attribution::PendingReports>(
      [](std::function<void()> task) { dispatch::MainQueue::shared().async(std::move(task)); });
  services.bundle = bundle;
  auto delegate = std::make_shared<TracingAppDelegate>(services, log, options);
  std::vector<uiruntime::FatalException> fatal;
  uiruntime::RuntimeInstance::Options runtimeOptions = delegate->runtimeOptions();
  // Console output goes into the same timeline as the SDK calls. Fatal errors are collected
  // instead of ending the process, and must stay empty.
  runtimeOptions.consoleOutput = [&](std::string_view line) { log->add("bundle: " + std::string(line)); };
  runtimeOptions.fatalHandler = [&](const uiruntime::FatalException& e) { fatal.push_back(e); };
  // The options are taken from the delegate, changed, and set back before launching, so the
  // runtime is created with them.
  delegate->setRuntimeOptions(runtimeOptions);

  uikit::Application application(delegate);
  EXPECT_TRUE(delegate->didFinishLaunchingWithOptions(application, options));
  // Draining the main queue lets queued work, including the bundle's run request, reach the log
  // before the comparison.
  dispatch::MainQueue::shared().runUntilIdle();

  // The token is read from the same environment table, so the expected getInstance line holds the
  // value the delegate passed.
  const std::string token = *environmentValue("AIRBRIDGE_APP_TOKEN");
  EXPECT_EQ(log->lines(),
            (std::vector<std::string>{
                "cloud.configure",
                "environment: AIRBRIDGE_APP_TOKEN",
                "environment: AIRBRIDGE_APP_NAME",
                "AirBridge.setSessionTimeout: 60000",
                "AirBridge.setLogLevel: 5",
                "state.setSDKDevelopmentPlatform: \"ui_runtime\"",
                "setting.setAttributionCallback:",
                "AirBridge.getInstance:appName:withLaunchOptions: \"" + token + "\" \"quorvi\" options",
                "deeplink.setDeeplinkCallback:",
                "runtime instance with the launch options unchanged",
                "bundle location query",
                "bundle: top-level code ran",
                "bundle: run quorvi rootTag=1 initialProps={}",
            }));
  // The SDK must have been started with the very options given to the launch.
  EXPECT_EQ(sdk->startLaunchOptions(), options);
  EXPECT_TRUE(fatal.empty());
  EXPECT_EQ(delegate->rootComponentName(), "quorvi");
  ASSERT_TRUE(delegate->initialProperties().has_value());
  EXPECT_TRUE(delegate->initialProperties()->empty());
  // The root view's tag is 1, matching the rootTag=1 the bundle printed.
  EXPECT_EQ(delegate->window()->rootViewController()->view()->tag(), 1);
  EXPECT_EQ(delegate->getBundleURL(), uikit::Url::fileUrl((resources.path() / "main.jsbundle").string()));

  // Shutting down the runtime, draining its queued work and resetting the cloud app leave no state
  // behind for later tests in the process.
  delegate->shutDownRuntime();
  dispatch::MainQueue::shared().runUntilIdle();
  cloud::CloudApp::resetForTesting();
}

}  // namespace
}  // namespace quorvi::shell
