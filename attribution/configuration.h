#pragma once
// The attribution configuration: the resource "airbridge" of type "json" in the
// main bundle, applied to the SDK before it starts.
//
// Keys, read in this order, each driving one SDK call when present with the
// right kind (a number and a boolean are one kind; anything else reads as
// absent):
//
//   "sessionTimeoutSeconds"            number   setSessionTimeout (milliseconds)
//   "autoStartTrackingEnabled"         boolean  setAutoStartTrackingEnabled
//   "userInfoHashEnabled"              boolean  setIsUserInfoHashed
//   "trackAirbridgeLinkOnly"           boolean  setIsTrackAirbridgeDeeplinkOnly
//   "facebookDeferredAppLinkEnabled"   boolean  setIsFacebookDeferredAppLinkEnabled
//   "trackingAuthorizeTimeoutSeconds"  number   setting.setTrackingAuthorizeTimeout (ms)
//   "sdkSignatureSecretID" + "sdkSignatureSecret"  texts, both or neither
//                                               setSdkSignatureSecret
//   "logLevel"                         text     setLogLevel, always called
//
// Unknown keys are ignored. Nothing here logs: the configuration carries the
// signature secret.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/sdk/air_bridge.h"
#include "platform/uikit/value.h"

namespace quorvi::attribution {

// The configuration keys.
inline constexpr std::string_view kSessionTimeoutSecondsKey = "sessionTimeoutSeconds";
inline constexpr std::string_view kAutoStartTrackingEnabledKey = "autoStartTrackingEnabled";
inline constexpr std::string_view kUserInfoHashEnabledKey = "userInfoHashEnabled";
inline constexpr std::string_view kTrackAirbridgeLinkOnlyKey = "trackAirbridgeLinkOnly";
inline constexpr std::string_view kFacebookDeferredAppLinkEnabledKey =
    "facebookDeferredAppLinkEnabled";
inline constexpr std::string_view kTrackingAuthorizeTimeoutSecondsKey =
    "trackingAuthorizeTimeoutSeconds";
inline constexpr std::string_view kSdkSignatureSecretIdKey = "sdkSignatureSecretID";
inline constexpr std::string_view kSdkSignatureSecretKey = "sdkSignatureSecret";
inline constexpr std::string_view kLogLevelKey = "logLevel";

// The SDK log level for the text of "logLevel", compared exactly: "debug" 5,
// "info" 4, "warning" 3, "error" 2, "fault" 1; any other text, and a missing or
// non-text value (nullptr), gives 3.
[[nodiscard]] int logLevelFor(const uikit::Value* logLevel);

// The session timeout in milliseconds for a "sessionTimeoutSeconds" number: its
// integer part (rounded toward zero) times 1000, computed in 64 bits so it never
// overflows. The integer part is first clamped to the 32-bit signed range, which
// the SDK's setting was made for. Precondition: seconds.isNumber().
[[nodiscard]] std::int64_t sessionTimeoutMilliseconds(const uikit::Value& seconds);

// The tracking authorisation timeout in milliseconds for a
// "trackingAuthorizeTimeoutSeconds" number: its integer part times 1000. A
// number below zero has no meaning and gives nullopt (the setting is skipped); a
// number too large for the result gives the largest representable value.
// Precondition: seconds.isNumber().
[[nodiscard]] std::optional<std::uint64_t> trackingAuthorizeTimeoutMilliseconds(
    const uikit::Value& seconds);

// Applies `configuration` to `sdk` in key order. A null configuration changes
// nothing at all: the SDK keeps its own defaults, log level included.
void applyConfiguration(sdk::AirBridge& sdk, const uikit::Dictionary* configuration);

}  // namespace quorvi::attribution
