/*
 * Reads the bundle's JSON configuration resource and starts the attribution SDK with it.
 * startBridge gets the parsed file through readConfiguration and logs one warning when the file
 * exists but fails. It then passes the value, or null, to startBridgeWithConfiguration. That
 * function applies the settings, tags the platform, installs the pending-slot callbacks and starts
 * the SDK.
 */
#include "attribution/bridge.h"

#include <cstring>
#include <string>

#include "attribution/configuration.h"
#include "util/log/log_sink.h"
#include "util/posix/file_io.h"

namespace quorvi::attribution {

std::optional<uikit::Value> readConfiguration(const uikit::Bundle& bundle, std::string* problem) {
  std::optional<std::filesystem::path> path =
      bundle.pathForResource(kConfigurationResourceName, kConfigurationResourceType);
  // An absent resource is not a problem: nullopt returns with `problem` left untouched, so the
  // caller stays silent.
  if (!path) return std::nullopt;
  const posix::WholeFile content = posix::readWholeFile(*path);
  if (!content.ok()) {
    // content.error is an errno value, which strerror turns into text for the message.
    if (problem != nullptr) *problem = path->string() + " cannot be read: " + std::strerror(content.error);
    return std::nullopt;
  }
  std::optional<uikit::Value> parsed = uikit::parseJson(content.bytes);
  if (!parsed && problem != nullptr) {
    *problem = path->string() + " is not a JSON object or array (it does not parse)";
  }
  return parsed;
}

void startBridge(sdk::AirBridge& sdk, const PendingReports& pending, const uikit::Bundle& bundle,
                 const std::optional<std::string>& appToken,
                 const std::optional<std::string>& appName,
                 const uikit::LaunchOptionsPtr& launchOptions) {
  std::string problem;
  std::optional<uikit::Value> configuration = readConfiguration(bundle, &problem);
  // A non-empty problem is set only when the file exists but cannot be read or parsed, so an
  // absent file produces no warning.
  if (!problem.empty()) {
    log::writeLine("[W] <attribution> " + problem + "; the attribution SDK starts with its default settings");
  }
  startBridgeWithConfiguration(sdk, pending, configuration ? &*configuration : nullptr, appToken,
                               appName, launchOptions);
}

void startBridgeWithConfiguration(sdk::AirBridge& sdk, const PendingReports& pending,
                                  const uikit::Value* configuration,
                                  const std::optional<std::string>& appToken,
                                  const std::optional<std::string>& appName,
                                  const uikit::LaunchOptionsPtr& launchOptions) {
  // A top-level array or scalar gets the same treatment as no configuration: applyConfiguration
  // receives null and changes nothing.
  const uikit::Dictionary* settings = configuration != nullptr && configuration->isDictionary()
                                          ? &configuration->dictionary()
                                          : nullptr;
  applyConfiguration(sdk, settings);
  sdk.state().setSdkDevelopmentPlatform(std::string(kDevelopmentPlatform));
  // This is installed before getInstance, so a result the SDK reports while starting already goes
  // to the pending attribution slot.
  sdk.setting().setAttributionCallback(pending.initialAttributionCallback());
  sdk.getInstance(appToken, appName, launchOptions);
  sdk.deeplink().setDeeplinkCallback(pending.initialDeeplinkCallback());
}

}  // namespace quorvi::attribution
