#pragma once
// The attribution bridge's start-up, made once at launch on the main thread,
// and the deep-link accessor through which inbound links reach the SDK.
//
// Start-up order: read the configuration resource; apply it (configuration.h);
// tag the SDK with the development-platform marker; install the initial
// attribution callback; start the SDK with the launch options as received;
// install the initial deep-link callback. Nothing is reported or logged, and
// nothing can fail: a missing, unreadable or malformed configuration simply
// leaves the SDK with its own defaults.

#include <optional>
#include <string>
#include <string_view>

#include "attribution/pending_reports.h"
#include "platform/sdk/air_bridge.h"
#include "platform/uikit/bundle.h"
#include "platform/uikit/launch_options.h"
#include "platform/uikit/value.h"

namespace quorvi::attribution {

// Names the UI runtime as the platform the SDK runs on.
inline constexpr std::string_view kDevelopmentPlatform = "ui_runtime";

// The configuration resource: name and type in the main bundle.
inline constexpr std::string_view kConfigurationResourceName = "airbridge";
inline constexpr std::string_view kConfigurationResourceType = "json";

// Reads the configuration resource of `bundle`: its parsed JSON when the file
// exists, is readable and holds a JSON object or array; otherwise nullopt. When
// the file exists but cannot be read or does not parse, `problem` (if given)
// receives a sentence naming the file and what is wrong with it.
[[nodiscard]] std::optional<uikit::Value> readConfiguration(const uikit::Bundle& bundle,
                                                           std::string* problem = nullptr);

// The start-up from the configuration resource of `bundle`. `pending` receives
// the reports the SDK makes before the bundle listens. A configuration file that
// cannot be read or does not parse is logged as one warning, naming the file;
// the SDK then starts with its default settings.
void startBridge(sdk::AirBridge& sdk, const PendingReports& pending, const uikit::Bundle& bundle,
                 const std::optional<std::string>& appToken,
                 const std::optional<std::string>& appName,
                 const uikit::LaunchOptionsPtr& launchOptions);

// The start-up from an already parsed configuration (null: none). A
// configuration whose top level is not an object is no configuration: it is
// treated as null.
void startBridgeWithConfiguration(sdk::AirBridge& sdk, const PendingReports& pending,
                                  const uikit::Value* configuration,
                                  const std::optional<std::string>& appToken,
                                  const std::optional<std::string>& appName,
                                  const uikit::LaunchOptionsPtr& launchOptions);

// The SDK's deep-link object, fetched anew on each call.
[[nodiscard]] inline sdk::Deeplink& deeplinkObject(sdk::AirBridge& sdk) { return sdk.deeplink(); }

}  // namespace quorvi::attribution
