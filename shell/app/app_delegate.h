#pragma once
// AppDelegate: the application's delegate class, built on the UI runtime's base
// application delegate.
//
//   launch callback       the seven launch steps (shell/launch_sequence.h), then
//                         the base launch sequence
//   URL callback          the URL to the SDK's handleURLSchemeDeeplink:, true
//   user-activity         the activity to the SDK's handleUserActivity:, true;
//   callback              the restoration handler is never called
//   bundle location       getBundleURL(): main.jsbundle in the main bundle, anew
//   query                 on every call
//
// It is registered with the delegate class registry under kClassName, which is
// what `main` hands to UIApplicationMain.
//
// Thread-safety: main thread, like every application-delegate callback.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "attribution/pending_reports.h"
#include "platform/launch/base_app_delegate.h"
#include "platform/sdk/air_bridge.h"
#include "platform/uikit/bundle.h"

namespace quorvi::shell {

class AppDelegate : public uiruntime::BaseAppDelegate {
 public:
  // The class name under which AppDelegate is registered.
  static constexpr std::string_view kClassName = "AppDelegate";
  // kClassName, as `main` takes it; also keeps the registration linked in.
  [[nodiscard]] static std::string className();

  // What AppDelegate calls on. An empty member means the process-wide service,
  // looked up at the moment of the call: the cloud suite's configuration of its
  // default app, the environment table, AirBridge::shared(),
  // PendingReports::shared() and Bundle::main().
  struct Services {
    std::function<void()> configureCloud;
    std::function<std::optional<std::string>(std::string_view key)> lookUpEnvironment;
    std::shared_ptr<sdk::AirBridge> sdk;
    std::shared_ptr<attribution::PendingReports> pendingReports;
    std::shared_ptr<const uikit::Bundle> bundle;
  };

  AppDelegate();
  explicit AppDelegate(Services services);

  bool didFinishLaunchingWithOptions(uikit::Application& application,
                                     const uikit::LaunchOptionsPtr& launchOptions) override;
  bool openUrl(uikit::Application& application, const uikit::Url& url,
               const uikit::Dictionary& options) override;
  bool continueUserActivity(uikit::Application& application, const uikit::UserActivity& activity,
                            const uikit::RestorationHandler& restorationHandler) override;

  // The bundle location query: getBundleURL().
  [[nodiscard]] std::optional<uikit::Url> bundleUrl(uiruntime::RuntimeInstance& instance) override;
  // main.jsbundle in the main bundle, or nullopt; worked out anew each time.
  [[nodiscard]] std::optional<uikit::Url> getBundleURL() const;

 private:
  class Launch;

  [[nodiscard]] sdk::AirBridge& sdk() const;
  [[nodiscard]] std::shared_ptr<const uikit::Bundle> bundle() const;

  Services services_;
};

}  // namespace quorvi::shell
