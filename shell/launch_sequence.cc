/*
 * Runs the launch steps against the LaunchServices interface, so a fake can record each call and
 * the order they come in.
 */
#include "shell/launch_sequence.h"

#include "shell/environment.h"

namespace quorvi::shell {

bool runLaunchSequence(LaunchServices& services, uikit::Application& application,
                       const uikit::LaunchOptionsPtr& launchOptions) {
  services.setRootComponentName(std::string(kRootComponentName));
  services.setInitialProperties(uikit::Dictionary{});
  services.configureCloud();
  const std::optional<std::string> appToken = services.lookUpEnvironment(kAppTokenKey);
  const std::optional<std::string> appName = services.lookUpEnvironment(kAppNameKey);
  // Token and name are passed on even when nullopt, and the launch options go to the bridge
  // untouched.
  services.startAttributionBridge(appToken, appName, launchOptions);
  return services.baseDidFinishLaunching(application, launchOptions);
}

}  // namespace quorvi::shell
