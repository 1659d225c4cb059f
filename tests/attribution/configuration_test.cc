/*
 * Checks how a parsed JSON configuration becomes SDK calls, and the helpers behind that
 * conversion. callsFor parses a text, applies it to a fresh recording SDK and returns the recorded
 * call lines, which the table test compares case by case. The remaining tests check each helper on
 * its own: log level texts, millisecond conversion of the two timeouts, lookups filtered by value
 * kind, and hex decoding.
 */
#include "attribution/configuration.h"

#include <gtest/gtest.h>

#include <limits>

#include "attribution/typed_lookup.h"
#include "platform/sdk/recording_air_bridge.h"

namespace quorvi::attribution {
namespace {

// The SDK calls that applying `json` makes.
std::vector<std::string> callsFor(const char* json) {
  sdk::RecordingAirBridge sdk;
  std::optional<Value> config = uikit::parseJson(json);
  EXPECT_TRUE(config && config->isDictionary()) << json;
  applyConfiguration(sdk, &config->dictionary());
  return sdk.calls();
}

TEST(ConfigurationTest, EachKeyDrivesItsCallWhenOfTheRightKind) {
  struct Case {
    const char* json;
    std::vector<std::string> calls;
  };
  // This line comes last in every non-null case, because an absent, wrongly typed or unknown
  // logLevel falls back to 3.
  const std::string level3 = "AirBridge.setLogLevel: 3";
  // A key makes a call only when its value has the kind that key reads. Numbers and booleans count
  // as both, so 1.9 seconds truncates to 1 and gives 1000 ms, true counts as 1, and 0 gives false.
  // Texts, null and arrays in those places are skipped. The signature call needs both the ID and
  // the secret as texts.
  const Case cases[] = {
      {"{}", {level3}},
      {R"({"logLevel": "DEBUG"})", {level3}},
      {R"({"logLevel": 5})", {level3}},
      {R"({"sessionTimeoutSeconds": 300})", {"AirBridge.setSessionTimeout: 300000", level3}},
      {R"({"sessionTimeoutSeconds": 1.9})", {"AirBridge.setSessionTimeout: 1000", level3}},
      {R"({"sessionTimeoutSeconds": true})", {"AirBridge.setSessionTimeout: 1000", level3}},
      {R"({"sessionTimeoutSeconds": "300"})", {level3}},
      {R"({"autoStartTrackingEnabled": 0})",
       {"AirBridge.setAutoStartTrackingEnabled: false", level3}},
      {R"({"autoStartTrackingEnabled": "true"})", {level3}},
      {R"({"userInfoHashEnabled": null, "trackAirbridgeLinkOnly": [true]})", {level3}},
      {R"({"trackingAuthorizeTimeoutSeconds": 60})",
       {"setting.setTrackingAuthorizeTimeout: 60000", level3}},
      {R"({"sdkSignatureSecretID": "id"})", {level3}},
      {R"({"sdkSignatureSecretID": "id", "sdkSignatureSecret": 7})", {level3}},
      {R"({"unknown": 1, "logLevel": "fault"})", {"AirBridge.setLogLevel: 1"}},
      // Every key at once comes out in table order, whatever the file's order.
      {R"({"logLevel": "debug", "sdkSignatureSecret": "s", "sdkSignatureSecretID": "id",
           "trackingAuthorizeTimeoutSeconds": 2.5, "facebookDeferredAppLinkEnabled": true,
           "trackAirbridgeLinkOnly": false, "userInfoHashEnabled": 1,
           "autoStartTrackingEnabled": true, "sessionTimeoutSeconds": 10})",
       {"AirBridge.setSessionTimeout: 10000", "AirBridge.setAutoStartTrackingEnabled: true",
        "AirBridge.setIsUserInfoHashed: true", "AirBridge.setIsTrackAirbridgeDeeplinkOnly: false",
        "AirBridge.setIsFacebookDeferredAppLinkEnabled: true",
        "setting.setTrackingAuthorizeTimeout: 2000",
        "AirBridge.setSDKSignatureSecretWithID:secret: \"id\" \"s\"", "AirBridge.setLogLevel: 5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(callsFor(c.json), c.calls);
  }
}

// Unlike "{}", which still sets the log level, a null configuration makes no call at all.
TEST(ConfigurationTest, NoConfigurationTouchesNothing) {
  sdk::RecordingAirBridge sdk;
  applyConfiguration(sdk, nullptr);
  EXPECT_TRUE(sdk.calls().empty());
}

TEST(ConfigurationTest, LogLevelTexts) {
  // Only the exact lowercase texts map to 5 down to 1; "Debug", the empty text, a number and null
  // all give 3.
  const std::pair<Value, int> cases[] = {
      {Value("debug"), 5}, {Value("info"), 4},  {Value("warning"), 3}, {Value("error"), 2},
      {Value("fault"), 1}, {Value("Debug"), 3}, {Value(""), 3},        {Value(4), 3},
  };
  for (const auto& [text, level] : cases) {
    SCOPED_TRACE(uikit::toJson(text));
    EXPECT_EQ(logLevelFor(&text), level);
  }
  EXPECT_EQ(logLevelFor(nullptr), 3);
}

// Timeouts whose product with 1000 does not fit the SDK's original arithmetic
// must neither overflow nor wrap.
TEST(ConfigurationTest, TimeoutsNeverOverflowAndNegativeAuthorizationIsSkipped) {
  constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
  // Seconds are clamped to the 32-bit signed range, then multiplied by 1000 in 64 bits. 3000000
  // fits and gives 3000000000, 2^40 and 1e300 both give 2147483647000, -1e300 gives
  // -2147483648000, and -1.9 truncates toward zero to -1000.
  const std::pair<Value, std::int64_t> sessions[] = {
      {Value(3000000), 3000000000},  // product beyond 32 bits
      {Value(std::int64_t{1} << 40), kInt32Max * 1000},
      {Value(1e300), kInt32Max * 1000},
      {Value(-1e300), kInt32Min * 1000},
      {Value(-1.9), -1000},
  };
  for (const auto& [seconds, ms] : sessions) {
    SCOPED_TRACE(uikit::toJson(seconds));
    EXPECT_EQ(sessionTimeoutMilliseconds(seconds), ms);
  }

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Any negative value gives no result, fractions truncate (0.9 gives 0), and millisecond counts
  // past the unsigned 64-bit range saturate at its maximum. A double cannot hold
  // 18446744073709551.0 exactly, so it lands just above max / 1000 and saturates.
  const std::pair<Value, std::optional<std::uint64_t>> authorizations[] = {
      {Value(60), 60000},
      {Value(0.9), 0},
      {Value(-0.5), std::nullopt},
      {Value(-5), std::nullopt},
      {Value(1e30), kMax},
      {Value(std::int64_t{1} << 62), kMax},
      {Value(18446744073709551.0), kMax},  // rounds to just above max / 1000
  };
  for (const auto& [seconds, ms] : authorizations) {
    SCOPED_TRACE(uikit::toJson(seconds));
    EXPECT_EQ(trackingAuthorizeTimeoutMilliseconds(seconds), ms);
  }
  // A skipped authorization timeout leaves only the default log level call.
  EXPECT_EQ(callsFor(R"({"trackingAuthorizeTimeoutSeconds": -5})"),
            std::vector<std::string>{"AirBridge.setLogLevel: 3"});
}

TEST(TypedLookupTest, GivesOnlyValuesOfTheExpectedKind) {
  const Dictionary d{{"text", Value("t")},  {"int", Value(3)},
                     {"bool", Value(true)}, {"dict", Value(Dictionary{{"k", Value(1)}})},
                     {"null", Value()},     {"array", Value(uikit::Array{})}};
  struct Case {
    ValueKind kind;
    const char* key;
    bool found;
  };
  // kNumber also accepts a boolean, while null and arrays match neither text nor dictionary. A
  // missing key and a null dictionary both give nullptr. The typed helpers below convert as they
  // read: true reads as 1.0 and 3 as true.
  const Case cases[] = {
      {ValueKind::kText, "text", true},         {ValueKind::kText, "int", false},
      {ValueKind::kNumber, "int", true},        {ValueKind::kNumber, "bool", true},
      {ValueKind::kNumber, "text", false},      {ValueKind::kDictionary, "dict", true},
      {ValueKind::kDictionary, "array", false}, {ValueKind::kText, "null", false},
      {ValueKind::kText, "missing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(typedLookup(c.kind, &d, c.key) != nullptr, c.found);
  }
  EXPECT_EQ(typedLookup(ValueKind::kText, nullptr, "text"), nullptr);
  EXPECT_EQ(lookupNumber(&d, "bool"), 1.0);
  EXPECT_EQ(lookupBool(&d, "int"), true);
  EXPECT_EQ(lookupText(&d, "text"), "t");
}

TEST(HexToBytesTest, ConvertsWholePairsOrNothing) {
  using Bytes = std::vector<std::uint8_t>;
  // Digits of either case are read in pairs. An empty text gives an empty byte list rather than
  // nothing. An odd length, a non-hex character, a space, non-ASCII bytes or a sign reject the
  // whole text.
  const std::pair<const char*, std::optional<Bytes>> cases[] = {
      {"0aFF", Bytes{0x0A, 0xFF}},
      {"", Bytes{}},
      {"DEADbeef", Bytes{0xDE, 0xAD, 0xBE, 0xEF}},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"0a FF", std::nullopt},
      {"0a\xC3\xA9", std::nullopt},
      {"+1", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(hexToBytes(text), bytes);
  }
}

}  // namespace
}  // namespace quorvi::attribution
