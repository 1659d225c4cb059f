#include "attribution/bridge.h"

#include "attribution/configuration.h"
#include "platform/posix/file_io.h"

namespace quorvi::attribution {

std::optional<uikit::Value> readConfiguration(const uikit::Bundle& bundle) {
  std::optional<std::filesystem::path> path =
      bundle.pathForResource(kConfigurationResourceName, kConfigurationResourceType);
  if (!path) return std::nullopt;
  const posix::WholeFile content = posix::readWholeFile(*path);
  if (!content.ok()) return std::nullopt;
  return uikit::parseJson(content.bytes);
}

void startBridge(sdk::AirBridge& sdk, const PendingReports& pending, const uikit::Bundle& bundle,
                 const std::optional<std::string>& appToken,
                 const std::optional<std::string>& appName,
                 const uikit::LaunchOptionsPtr& launchOptions) {
  std::optional<uikit::Value> configuration = readConfiguration(bundle);
  startBridgeWithConfiguration(sdk, pending, configuration ? &*configuration : nullptr, appToken,
                               appName, launchOptions);
}

void startBridgeWithConfiguration(sdk::AirBridge& sdk, const PendingReports& pending,
                                  const uikit::Value* configuration,
                                  const std::optional<std::string>& appToken,
                                  const std::optional<std::string>& appName,
                                  const uikit::LaunchOptionsPtr& launchOptions) {
  const uikit::Dictionary* settings = configuration != nullptr && configuration->isDictionary()
                                          ? &configuration->dictionary()
                                          : nullptr;
  applyConfiguration(sdk, settings);
  sdk.state().setSdkDevelopmentPlatform(std::string(kDevelopmentPlatform));
  sdk.setting().setAttributionCallback(pending.initialAttributionCallback());
  sdk.getInstance(appToken, appName, launchOptions);
  sdk.deeplink().setDeeplinkCallback(pending.initialDeeplinkCallback());
}

}  // namespace quorvi::attribution
