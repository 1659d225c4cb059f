#pragma once
// The shell's launch callback, written against the services it calls so that
// the order of its steps can be observed on its own:
//
//   1. root component name "quorvi"         (base application delegate)
//   2. initial properties: an empty dictionary
//   3. configure the cloud backend client suite
//   4. look up AIRBRIDGE_APP_TOKEN
//   5. look up AIRBRIDGE_APP_NAME
//   6. bridge start-up with the token, the name and the launch options as received
//   7. the base application delegate's own launch callback; its result is returned
//
// No step checks the outcome of an earlier one: looked-up values are passed on
// as they are, absent or not.
//
// Thread-safety: main thread.

#include <optional>
#include <string>
#include <string_view>

#include "platform/uikit/application.h"
#include "platform/uikit/launch_options.h"
#include "platform/uikit/value.h"

namespace quorvi::shell {

// The name under which the bundle registers its root component.
inline constexpr std::string_view kRootComponentName = "quorvi";

// What the launch callback calls on. AppDelegate implements it by forwarding to
// its base application delegate, the cloud suite, the environment table and the
// attribution bridge; tests give a recording fake.
class LaunchServices {
 public:
  virtual ~LaunchServices() = default;
  virtual void setRootComponentName(const std::string& name) = 0;
  virtual void setInitialProperties(const uikit::Dictionary& properties) = 0;
  virtual void configureCloud() = 0;
  [[nodiscard]] virtual std::optional<std::string> lookUpEnvironment(std::string_view key) = 0;
  virtual void startAttributionBridge(const std::optional<std::string>& appToken,
                                      const std::optional<std::string>& appName,
                                      const uikit::LaunchOptionsPtr& launchOptions) = 0;
  virtual bool baseDidFinishLaunching(uikit::Application& application,
                                      const uikit::LaunchOptionsPtr& launchOptions) = 0;
};

// The launch callback's seven steps, in order.
bool runLaunchSequence(LaunchServices& services, uikit::Application& application,
                       const uikit::LaunchOptionsPtr& launchOptions);

}  // namespace quorvi::shell
