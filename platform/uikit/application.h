#pragma once
// The application object, its delegate and the process entry that ties them
// together.
//
// UIApplicationMain() creates the one Application, creates the delegate by class
// name from the delegate class registry, calls the launch callback with the
// launch options, then hands the running of the application to the installed
// ApplicationHost (which owns the main run loop and delivers links and memory
// warnings through the Application's deliver...() calls). Without an installed
// host it returns 0 right after the launch callback.
//
// Thread-safety: everything here runs on the main thread, except the class
// registry and setApplicationHost(), which are guarded and may be used from any
// thread (typically during static initialisation).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uikit/launch_options.h"
#include "platform/uikit/url.h"
#include "platform/uikit/user_activity.h"
#include "platform/uikit/value.h"

namespace quorvi::uikit {

class Application;

// Given to the user-activity callback; the application may call it with the
// objects that should restore the activity's state.
using RestorationHandler = std::function<void()>;

// The application delegate. Each callback has the behaviour of a delegate that
// does not implement it; a subclass overrides what it handles.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;

  // application:didFinishLaunchingWithOptions:. `launchOptions` may be null.
  virtual bool didFinishLaunchingWithOptions(Application& application,
                                             const LaunchOptionsPtr& launchOptions);
  // application:openURL:options:. Not implemented: false.
  virtual bool openUrl(Application& application, const Url& url, const Dictionary& options);
  // application:continueUserActivity:restorationHandler:. Not implemented: false.
  virtual bool continueUserActivity(Application& application, const UserActivity& activity,
                                    const RestorationHandler& restorationHandler);
  // applicationDidReceiveMemoryWarning:.
  virtual void didReceiveMemoryWarning(Application& application);
};

// A component that sees the link callbacks before the delegate does (as a
// client library that proxies the application delegate would).
class LinkInterceptor {
 public:
  virtual ~LinkInterceptor() = default;
  virtual bool openUrl(Application& application, const Url& url, const Dictionary& options) = 0;
  virtual bool continueUserActivity(Application& application, const UserActivity& activity) = 0;
};

class Application {
 public:
  explicit Application(std::shared_ptr<ApplicationDelegate> delegate);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  [[nodiscard]] const std::shared_ptr<ApplicationDelegate>& delegate() const { return delegate_; }

  // Installs an interceptor of the link callbacks; interceptors are asked in
  // the order they were added.
  void addLinkInterceptor(std::shared_ptr<LinkInterceptor> interceptor);
  [[nodiscard]] std::size_t linkInterceptorCount() const { return interceptors_.size(); }

  // The system delivering a URL: every interceptor, then the delegate. True when
  // any of them returned true.
  bool deliverOpenUrl(const Url& url, const Dictionary& options = {});
  // The system delivering a user activity, in the same way. The restoration
  // handler given to the delegate only records that it was called.
  bool deliverContinueUserActivity(const UserActivity& activity);
  // The system reporting memory pressure.
  void deliverMemoryWarning();
  // Whether some delegate called the restoration handler of a delivered activity.
  [[nodiscard]] bool restorationHandlerCalled() const { return restorationHandlerCalled_; }

  // The application object of the running process; nullptr outside
  // UIApplicationMain().
  [[nodiscard]] static Application* shared();

 private:
  std::shared_ptr<ApplicationDelegate> delegate_;
  std::vector<std::shared_ptr<LinkInterceptor>> interceptors_;
  bool restorationHandlerCalled_ = false;
};

// Creates application delegates by class name.
using DelegateFactory = std::function<std::shared_ptr<ApplicationDelegate>()>;

// Registers `factory` under `className`, replacing an earlier one. Returns true,
// so that a static initialiser can call it.
bool registerDelegateClass(std::string className, DelegateFactory factory);
// A new delegate of the class `className`, or null when none is registered.
[[nodiscard]] std::shared_ptr<ApplicationDelegate> makeDelegate(std::string_view className);

// What runs the application once it has launched. Installed by the host.
class ApplicationHost {
 public:
  virtual ~ApplicationHost() = default;
  // The launch options for this launch, taken from the command line; may be
  // null. Called once, before the delegate is created.
  [[nodiscard]] virtual LaunchOptionsPtr launchOptions(int argc, char** argv) = 0;
  // Runs the application after the launch callback returned `launched`, until it
  // ends; the result is the process's exit status.
  [[nodiscard]] virtual int run(Application& application, bool launched) = 0;
};

// Installs the host used by UIApplicationMain(); null removes it.
void setApplicationHost(std::shared_ptr<ApplicationHost> host);

// The process entry of an application. `principalClassName` must be absent (the
// default application class); `delegateClassName` names a registered delegate
// class. An unknown class is reported on stderr and gives exit status 70.
int UIApplicationMain(int argc, char** argv, std::optional<std::string_view> principalClassName,
                      std::string_view delegateClassName);

}  // namespace quorvi::uikit
