/*
 * Runs the launch sequence against services that log each step into the recording SDK's call list,
 * then checks the full order of the steps. It also checks that the launch options reach both the
 * SDK start call and the base launch handler as the same pointer. RecordingServices forwards
 * environment lookups to the real table unless one key is set as missing. It starts the real
 * attribution bridge against the recording SDK, so service steps and SDK calls form one timeline.
 */
#include "shell/launch_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "attribution/bridge.h"
#include "platform/sdk/recording_air_bridge.h"
#include "shell/environment.h"
#include "tests/support/temp_dir.h"

namespace quorvi::shell {
namespace {

// Forwards to the real environment table and bridge start-up, recording each
// step into the same timeline as the recording SDK.
class RecordingServices final : public LaunchServices {
 public:
  RecordingServices(sdk::RecordingAirBridge& sdk, const uikit::Bundle& bundle,
                    std::optional<std::string> missingKey = std::nullopt)
      : sdk_(sdk),
        bundle_(bundle),
        pending_([](std::function<void()>) {}),
        missingKey_(std::move(missingKey)) {}

  void setRootComponentName(const std::string& name) override {
    sdk_.log()->add("base.rootComponentName: " + name);
  }
  void setInitialProperties(const uikit::Dictionary& properties) override {
    sdk_.log()->add("base.initialProperties: " + uikit::toJson(uikit::Value(properties)));
  }
  void configureCloud() override { sdk_.log()->add("cloud.configure"); }
  std::optional<std::string> lookUpEnvironment(std::string_view key) override {
    sdk_.log()->add("environment: " + std::string(key));
    // The lookup is logged before the missing key is answered with nullopt, so the step still
    // shows in the call list.
    if (missingKey_ && key == *missingKey_) return std::nullopt;
    return environmentValue(key);
  }
  void startAttributionBridge(const std::optional<std::string>& appToken,
                              const std::optional<std::string>& appName,
                              const uikit::LaunchOptionsPtr& launchOptions) override {
    // The real bridge start-up runs here, and its SDK calls land between the environment lookups
    // and base.didFinishLaunching.
    attribution::startBridge(sdk_, pending_, bundle_, appToken, appName, launchOptions);
  }
  bool baseDidFinishLaunching(uikit::Application&,
                              const uikit::LaunchOptionsPtr& launchOptions) override {
    // Kept so the test can compare the pointer the base handler received with the one passed in.
    baseOptions = launchOptions;
    sdk_.log()->add("base.didFinishLaunching");
    return true;
  }

  uikit::LaunchOptionsPtr baseOptions;

 private:
  sdk::RecordingAirBridge& sdk_;
  const uikit::Bundle& bundle_;
  // Built with a poster that drops every task, so reports the bridge queues never run in these
  // tests.
  attribution::PendingReports pending_;
  std::optional<std::string> missingKey_;
};

TEST(LaunchSequenceTest, StepsRunInOrderAndLaunchOptionsPassUnchanged) {
  test_support::TempDir dir;
  // The bundle's configuration file. The expected calls show the 60-second timeout as 60000 and
  // the debug level as 5.
  dir.write("airbridge.json", R"({"logLevel": "debug", "sessionTimeoutSeconds": 60})");
  uikit::Bundle bundle(dir.path());
  // The token is read from the real table, so the expected start call follows whatever the table
  // holds.
  const std::string token = *environmentValue("AIRBRIDGE_APP_TOKEN");
  // Runs once with launch options holding a URL and once with none, which the SDK logs as
  // "options" and "nil".
  for (bool withOptions : {true, false}) {
    SCOPED_TRACE(withOptions ? "launch URL" : "no launch options");
    sdk::RecordingAirBridge sdk;
    RecordingServices services(sdk, bundle);
    uikit::Application application(nullptr);
    auto options =
        withOptions ? uikit::launchOptionsWithUrl(*uikit::Url::parse("quorvi://go")) : nullptr;

    EXPECT_TRUE(runLaunchSequence(services, application, options));
    EXPECT_EQ(sdk.calls(), (std::vector<std::string>{
                               "base.rootComponentName: quorvi",
                               "base.initialProperties: {}",
                               "cloud.configure",
                               "environment: AIRBRIDGE_APP_TOKEN",
                               "environment: AIRBRIDGE_APP_NAME",
                               "AirBridge.setSessionTimeout: 60000",
                               "AirBridge.setLogLevel: 5",
                               "state.setSDKDevelopmentPlatform: \"ui_runtime\"",
                               "setting.setAttributionCallback:",
                               "AirBridge.getInstance:appName:withLaunchOptions: \"" + token +
                                   "\" \"quorvi\" " + (withOptions ? "options" : "nil"),
                               "deeplink.setDeeplinkCallback:",
                               "base.didFinishLaunching",
                           }));
    // Comparing shared pointers compares identity, so the options must be handed on as the same
    // object, not rebuilt.
    EXPECT_EQ(sdk.startLaunchOptions(), options);
    EXPECT_EQ(services.baseOptions, options);
  }
}

TEST(LaunchSequenceTest, AnAbsentEnvironmentValueIsPassedOnAsAbsent) {
  test_support::TempDir dir;
  uikit::Bundle bundle(dir.path());
  sdk::RecordingAirBridge sdk;
  // The name lookup is made to return nothing, and no configuration file is written. The start
  // call must then show the name as nil rather than a default, next to the nil options.
  RecordingServices services(sdk, bundle, "AIRBRIDGE_APP_NAME");
  uikit::Application application(nullptr);
  EXPECT_TRUE(runLaunchSequence(services, application, nullptr));
  const std::vector<std::string> calls = sdk.calls();
  const std::string token = *environmentValue("AIRBRIDGE_APP_TOKEN");
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "AirBridge.getInstance:appName:withLaunchOptions: \"" + token + "\" nil nil"),
            calls.end());
}

}  // namespace
}  // namespace quorvi::shell
