#include "attribution/bridge.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "attribution/configuration.h"

namespace quorvi::attribution {
namespace {

// The whole file, or nullopt when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

std::optional<uikit::Value> readConfiguration(const uikit::Bundle& bundle) {
  std::optional<std::filesystem::path> path =
      bundle.pathForResource(kConfigurationResourceName, kConfigurationResourceType);
  if (!path) return std::nullopt;
  std::optional<std::string> content = readWholeFile(*path);
  if (!content) return std::nullopt;
  return uikit::parseJson(*content);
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
