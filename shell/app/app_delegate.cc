/*
 * Implements the application delegate: a static initializer registers it under kClassName, and
 * each launch runs the shared launch sequence through a Launch adapter bound to this delegate.
 * Every outside service comes from the injected Services when that member is set, or otherwise
 * from the process-wide default, looked up at the moment of the call. The constructor adds a
 * publishLaunchOptions hook to the runtime options so the linking module can see the launch
 * options. URL and user-activity callbacks go straight to the link routing functions with the
 * chosen SDK.
 */
#include "shell/app/app_delegate.h"

#include <stdexcept>

#include "attribution/bridge.h"
#include "platform/cloud/cloud_app.h"
#include "shell/bundle_location.h"
#include "shell/environment.h"
#include "shell/launch_sequence.h"
#include "shell/link_routing.h"
#include "shell/modules/linking.h"

namespace quorvi::shell {
namespace {

// Runs during static initialization; className() reads kRegistered so that this object file, and
// with it the registration, stays in the link.
const bool kRegistered = uikit::registerDelegateClass(
    std::string(AppDelegate::kClassName), [] { return std::make_shared<AppDelegate>(); });

}  // namespace

// The launch steps' services, forwarding to the base delegate and the
// (possibly injected) outside services.
class AppDelegate::Launch final : public LaunchServices {
 public:
  explicit Launch(AppDelegate& delegate) : delegate_(delegate) {}

  void setRootComponentName(const std::string& name) override {
    delegate_.setRootComponentName(name);
  }
  void setInitialProperties(const uikit::Dictionary& properties) override {
    delegate_.setInitialProperties(properties);
  }
  void configureCloud() override {
    // An injected configureCloud replaces the cloud suite's default configuration rather than
    // running alongside it.
    if (delegate_.services_.configureCloud) {
      delegate_.services_.configureCloud();
    } else {
      cloud::CloudApp::configure();
    }
  }
  std::optional<std::string> lookUpEnvironment(std::string_view key) override {
    return delegate_.services_.lookUpEnvironment ? delegate_.services_.lookUpEnvironment(key)
                                                 : environmentValue(key);
  }
  void startAttributionBridge(const std::optional<std::string>& appToken,
                              const std::optional<std::string>& appName,
                              const uikit::LaunchOptionsPtr& launchOptions) override {
    // Same fallback as the SDK: prefer the injected reports, else the shared ones, which stay null
    // until something installs them before launch.
    std::shared_ptr<attribution::PendingReports> pending = delegate_.services_.pendingReports
                                                               ? delegate_.services_.pendingReports
                                                               : attribution::PendingReports::shared();
    if (!pending) throw std::logic_error("AppDelegate: no pending reports installed before launch");
    attribution::startBridge(delegate_.sdk(), *pending, *delegate_.bundle(), appToken, appName,
                             launchOptions);
  }
  bool baseDidFinishLaunching(uikit::Application& application,
                              const uikit::LaunchOptionsPtr& launchOptions) override {
    // The qualified call skips virtual dispatch; an unqualified call would re-enter
    // AppDelegate::didFinishLaunchingWithOptions and run the launch sequence again.
    return delegate_.BaseAppDelegate::didFinishLaunchingWithOptions(application, launchOptions);
  }

 private:
  AppDelegate& delegate_;
};

std::string AppDelegate::className() {
  (void)kRegistered;
  return std::string(kClassName);
}

AppDelegate::AppDelegate() : AppDelegate(Services{}) {}

AppDelegate::AppDelegate(Services services) : services_(std::move(services)) {
  // The linking module answers the bundle's initial-link query from the launch
  // options the runtime instance was created with.
  uiruntime::RuntimeInstance::Options options = runtimeOptions();
  options.publishLaunchOptions = [](const uikit::LaunchOptionsPtr& launchOptions) {
    URTLinking::setLaunchOptions(launchOptions);
  };
  setRuntimeOptions(std::move(options));
}

bool AppDelegate::didFinishLaunchingWithOptions(uikit::Application& application,
                                                const uikit::LaunchOptionsPtr& launchOptions) {
  // Launch holds a reference to this delegate, so it must not outlive this call.
  Launch launch(*this);
  return runLaunchSequence(launch, application, launchOptions);
}

bool AppDelegate::openUrl(uikit::Application&, const uikit::Url& url, const uikit::Dictionary&) {
  return routeOpenUrl(sdk(), url);
}

bool AppDelegate::continueUserActivity(uikit::Application&, const uikit::UserActivity& activity,
                                       const uikit::RestorationHandler&) {
  return routeUserActivity(sdk(), activity);
}

std::optional<uikit::Url> AppDelegate::bundleUrl(uiruntime::RuntimeInstance&) {
  return getBundleURL();
}

std::optional<uikit::Url> AppDelegate::getBundleURL() const {
  return shell::getBundleURL(*bundle());
}

sdk::AirBridge& AppDelegate::sdk() const {
  // Prefers the injected SDK; throws logic_error if neither an injected nor a shared SDK exists.
  std::shared_ptr<sdk::AirBridge> chosen = services_.sdk ? services_.sdk : sdk::AirBridge::shared();
  if (!chosen) throw std::logic_error("AppDelegate: no attribution SDK installed before launch");
  // The process-wide SDK lives until the process ends.
  return *chosen;
}

std::shared_ptr<const uikit::Bundle> AppDelegate::bundle() const {
  return services_.bundle ? services_.bundle : uikit::Bundle::main();
}

}  // namespace quorvi::shell
