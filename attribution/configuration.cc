/*
 * Maps the configuration dictionary onto SDK settings. applyConfiguration looks up each key with
 * its expected kind and converts the two timeouts with the helpers here. It calls a setter only
 * for keys that are present and well typed, while the log level is set for every non-null
 * configuration. The helpers are pure conversions that clamp or saturate instead of overflowing.
 */
#include "attribution/configuration.h"

#include <cmath>
#include <limits>

#include "attribution/typed_lookup.h"

namespace quorvi::attribution {

int logLevelFor(const uikit::Value* logLevel) {
  // Comparison is exact, so "Debug" with a capital, like any unknown text, falls back to the
  // warning level.
  if (logLevel == nullptr || !logLevel->isString()) return sdk::kSdkLogLevelWarning;
  const std::string& text = logLevel->string();
  if (text == "debug") return sdk::kSdkLogLevelDebug;
  if (text == "info") return sdk::kSdkLogLevelInfo;
  if (text == "warning") return sdk::kSdkLogLevelWarning;
  if (text == "error") return sdk::kSdkLogLevelError;
  if (text == "fault") return sdk::kSdkLogLevelFault;
  return sdk::kSdkLogLevelWarning;
}

std::int64_t sessionTimeoutMilliseconds(const uikit::Value& seconds) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  std::int64_t whole = 0;
  // An integer is taken as is and clamped afterwards, e.g. 5000000000 becomes 2147483647 and gives
  // 2147483647000.
  if (seconds.isInteger()) {
    whole = seconds.integer();
  } else {
    // Converting a real outside the target range is undefined; clamp first.
    const double truncated = std::trunc(seconds.numberValue());
    // trunc leaves NaN as NaN, and NaN fails every comparison below, so it must be caught first;
    // it gives 0.
    if (std::isnan(truncated)) return 0;
    // The infinities land in these two branches: -inf takes the minimum and +inf the maximum.
    if (truncated <= static_cast<double>(kMin)) {
      whole = kMin;
    } else if (truncated >= static_cast<double>(kMax)) {
      whole = kMax;
    } else {
      whole = static_cast<std::int64_t>(truncated);
    }
  }
  // Only the integer branch can still be out of range here; the real branch is already within
  // bounds.
  if (whole < kMin) whole = kMin;
  if (whole > kMax) whole = kMax;
  // The magnitude is at most 2147483648 * 1000, which fits easily in 64 bits.
  return whole * 1000;
}

std::optional<std::uint64_t> trackingAuthorizeTimeoutMilliseconds(const uikit::Value& seconds) {
  constexpr std::uint64_t kMaxWhole = std::numeric_limits<std::uint64_t>::max() / 1000;
  std::uint64_t whole = 0;
  if (seconds.isInteger()) {
    // A negative integer gives nullopt, so the setter is skipped instead of receiving a wrapped
    // unsigned value.
    if (seconds.integer() < 0) return std::nullopt;
    whole = static_cast<std::uint64_t>(seconds.integer());
  } else {
    const double value = seconds.numberValue();
    // -0.5 is below zero and gives nullopt, even though its integer part would be 0.
    if (std::isnan(value) || value < 0) return std::nullopt;
    const double truncated = std::trunc(value);
    // Anything from 2^64 up cannot be converted; it saturates like any other
    // value whose product does not fit.
    if (truncated >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    whole = static_cast<std::uint64_t>(truncated);
  }
  // kMaxWhole is the largest count whose product by 1000 still fits, so anything above it
  // saturates instead of wrapping.
  if (whole > kMaxWhole) return std::numeric_limits<std::uint64_t>::max();
  return whole * 1000;
}

void applyConfiguration(sdk::AirBridge& sdk, const uikit::Dictionary* configuration) {
  if (configuration == nullptr) return;

  if (const Value* v = typedLookup(ValueKind::kNumber, configuration, kSessionTimeoutSecondsKey)) {
    sdk.setSessionTimeout(sessionTimeoutMilliseconds(*v));
  }
  if (auto b = lookupBool(configuration, kAutoStartTrackingEnabledKey)) {
    sdk.setAutoStartTrackingEnabled(*b);
  }
  if (auto b = lookupBool(configuration, kUserInfoHashEnabledKey)) sdk.setIsUserInfoHashed(*b);
  if (auto b = lookupBool(configuration, kTrackAirbridgeLinkOnlyKey)) {
    sdk.setIsTrackAirbridgeDeeplinkOnly(*b);
  }
  if (auto b = lookupBool(configuration, kFacebookDeferredAppLinkEnabledKey)) {
    sdk.setIsFacebookDeferredAppLinkEnabled(*b);
  }
  if (const Value* v =
          typedLookup(ValueKind::kNumber, configuration, kTrackingAuthorizeTimeoutSecondsKey)) {
    if (auto milliseconds = trackingAuthorizeTimeoutMilliseconds(*v)) {
      sdk.setting().setTrackingAuthorizeTimeout(*milliseconds);
    }
  }
  std::optional<std::string> secretId = lookupText(configuration, kSdkSignatureSecretIdKey);
  std::optional<std::string> secret = lookupText(configuration, kSdkSignatureSecretKey);
  // A secret ID without its secret, or the reverse, sets nothing.
  if (secretId && secret) sdk.setSdkSignatureSecret(*secretId, *secret);
  // A missing or non-text value makes typedLookup give null, which logLevelFor maps to warning, so
  // the level is always set here.
  sdk.setLogLevel(logLevelFor(typedLookup(ValueKind::kText, configuration, kLogLevelKey)));
}

}  // namespace quorvi::attribution
