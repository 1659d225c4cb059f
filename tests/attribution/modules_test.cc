/*
 * Checks that the attribution modules turn their optional, loosely typed arguments into calls on
 * the process-wide SDK. The fixture installs a recording SDK, and each test compares the exact
 * list of calls it recorded. Within a test the log is cleared between phases, so each expectation
 * sees only the calls made since the last clear. The last test takes the SDK away and expects
 * nothing recorded.
 */
#include <gtest/gtest.h>

#include "attribution/modules/attribution_modules.h"
#include "platform/sdk/recording_air_bridge.h"

namespace quorvi::attribution {
namespace {

using uiruntime::Dynamic;

// Installs a recording SDK as the process-wide one for the test's duration.
class ModulesTest : public ::testing::Test {
 protected:
  void SetUp() override { sdk::AirBridge::setShared(sdk_); }
  // Resetting the shared SDK to nullptr keeps later tests in the same process from reaching this
  // fixture's recorder.
  void TearDown() override { sdk::AirBridge::setShared(nullptr); }
  std::vector<std::string> calls() const { return sdk_->calls(); }

  std::shared_ptr<sdk::RecordingAirBridge> sdk_ = std::make_shared<sdk::RecordingAirBridge>();
};

TEST_F(ModulesTest, TrackEventPassesTypedOptionsOrNothing) {
  AttributionTracker tracker;
  tracker.trackEvent("purchase", std::nullopt);
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"ABInAppEvent.new", "ABInAppEvent.setCategory: \"purchase\"",
                                      "ABInAppEvent.send"}));
  // Cleared so the next expected list starts at the new event's first call.
  sdk_->log()->clear();
  // Values of the wrong type come out as nil in the expected log: a numeric label, a string value
  // and an array of semantic attributes. The customAttributes object is passed through as JSON.
  tracker.trackEvent("view", Dynamic::Object{{"action", "open"},
                                             {"label", 7},
                                             {"value", "12"},
                                             {"customAttributes", Dynamic::Object{{"k", true}}},
                                             {"semanticAttributes", Dynamic::Array{}}});
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "ABInAppEvent.new", "ABInAppEvent.setCategory: \"view\"",
                         "ABInAppEvent.setAction: \"open\"", "ABInAppEvent.setLabel: nil",
                         "ABInAppEvent.setValue: nil", "ABInAppEvent.setCustoms: {\"k\":true}",
                         "ABInAppEvent.setSemantics: nil", "ABInAppEvent.send"}));
  sdk_->log()->clear();
  tracker.trackEvent("pay", Dynamic::Object{{"value", 9.5}});
  // When options are present, every setter runs even for absent keys. The order is new,
  // setCategory, setAction, setLabel, setValue, so index 4 is setValue, and a double keeps its
  // 9.5.
  EXPECT_EQ(calls()[4], "ABInAppEvent.setValue: 9.5");
}

TEST_F(ModulesTest, SetUserCallsAllFiveUpdateUserOnlyThePresent) {
  AttributionUser user;
  const Dynamic::Object emailOnly{{"email", "a@b.c"}, {"phone", 5}};
  // setUser calls all five user setters and passes nil for keys that are missing or mistyped, like
  // the numeric phone here. updateUser calls only the setters whose key is present with the right
  // type.
  user.setUser(emailOnly);
  user.updateUser(emailOnly);
  // With no object, updateUser records nothing, while the setUser call after it still calls all
  // five setters with nil.
  user.updateUser(std::nullopt);
  user.setUser(std::nullopt);
  EXPECT_EQ(
      calls(),
      (std::vector<std::string>{
          "state.setUserID: nil", "state.setUserEmail: \"a@b.c\"", "state.setUserPhone: nil",
          "state.setUserAlias: nil", "state.setUserAttributes: nil",
          "state.setUserEmail: \"a@b.c\"", "state.setUserID: nil", "state.setUserEmail: nil",
          "state.setUserPhone: nil", "state.setUserAlias: nil", "state.setUserAttributes: nil"}));
}

TEST_F(ModulesTest, DeviceAliasesTrackingAndPushTokens) {
  AttributionUser user;
  // A missing alias value is still forwarded, as nil. A missing key for removal is forwarded the
  // same way.
  user.setDeviceAlias("k", std::nullopt);
  user.removeDeviceAlias(std::nullopt);
  user.clearDeviceAlias();
  user.startTracking();
  // Only "" (giving "0x") and "0aFF" (giving lowercased "0x0aff") reach the SDK. The odd-length
  // "abc", the non-hex "zz" and the missing token are dropped.
  for (std::optional<std::string> token :
       {std::optional<std::string>(""), std::optional<std::string>("0aFF"),
        std::optional<std::string>("abc"), std::optional<std::string>("zz"),
        std::optional<std::string>()}) {
    user.registerPushToken(token);
  }
  EXPECT_EQ(calls(), (std::vector<std::string>{"state.setDeviceAliasWithKey:value: \"k\" nil",
                                               "state.removeDeviceAliasWithKey: nil",
                                               "state.clearDeviceAlias", "AirBridge.startTracking",
                                               "AirBridge.registerPushToken: \"0x\"",
                                               "AirBridge.registerPushToken: \"0x0aff\""}));
}

TEST_F(ModulesTest, PlacementNeedsAValidLink) {
  AttributionPlacement placement;
  // Text that does not parse as a link, and an empty string, produce no placement call.
  placement.click("not a link");
  placement.impression("");
  placement.click("https://go.example/c?x=1");
  placement.impression("https://go.example/i");
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "placement.click:completion: https://go.example/c?x=1 nil",
                         "placement.impression:completion: https://go.example/i nil"}));
}

TEST_F(ModulesTest, WithoutAnSdkNothingHappens) {
  // The fixture already installed the recorder. Unsetting it here means the modules find no SDK,
  // yet calls() still reads the same recorder, which must stay empty.
  sdk::AirBridge::setShared(nullptr);
  AttributionUser().setUser(Dynamic::Object{{"ID", "x"}});
  AttributionTracker().trackEvent("x", std::nullopt);
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace quorvi::attribution
