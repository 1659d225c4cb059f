/*
 * Keeps process-wide state in function-local statics: the delegate class registry, the installed
 * host and a pointer to the running Application. It also implements the default delegate
 * callbacks, link delivery and the process entry. UIApplicationMain reads the host under the
 * registry mutex, asks it for launch options and builds the delegate by name. It then publishes
 * the stack-allocated Application through shared() during launch and run, and clears it
 * afterwards. Link delivery asks interceptors first, then the delegate, and logs a dropped line
 * when there is no delegate to ask.
 */
#include "platform/uikit/application.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "util/log/log_sink.h"
#include "platform/uikit/views.h"

namespace quorvi::uikit {
namespace {

// Function-local statics are built on first use, so registering from another translation unit's
// static initialiser does not depend on initialisation order.
std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}

// std::less<> lets find() take a string_view without building a std::string.
std::map<std::string, DelegateFactory, std::less<>>& registry() {
  static std::map<std::string, DelegateFactory, std::less<>> classes;
  return classes;
}

// Guarded by registryMutex as well; setApplicationHost and UIApplicationMain both take it.
std::shared_ptr<ApplicationHost>& installedHost() {
  static std::shared_ptr<ApplicationHost> host;
  return host;
}

// Not guarded: only UIApplicationMain sets and clears it, on the main thread.
Application*& sharedApplication() {
  static Application* application = nullptr;
  return application;
}

// Exit status for an application that cannot start (as sysexits' EX_SOFTWARE).
constexpr int kSoftwareError = 70;

// A link that no delegate takes: one debug line naming it (masked) and why.
void logDropped(const std::string& link, const char* reason) {
  log::writeLine("[D] <uikit> dropped " + link + ": " + reason);
}

std::string shownActivity(const UserActivity& activity) {
  return "activity " + activity.activityType + " " +
         (activity.webpageUrl ? redactUrlForLog(activity.webpageUrl->absoluteString()) : "nil");
}

}  // namespace

bool ApplicationDelegate::didFinishLaunchingWithOptions(Application&, const LaunchOptionsPtr&) {
  return true;
}

// A link reaching here was not taken by the delegate. Interceptors may still have handled it,
// since deliverOpenUrl combines all their answers.
bool ApplicationDelegate::openUrl(Application&, const Url& url, const Dictionary&) {
  logDropped(redactUrlForLog(url.absoluteString()),
             "the application delegate does not implement application:openURL:options:");
  return false;
}

bool ApplicationDelegate::continueUserActivity(Application&, const UserActivity& activity,
                                               const RestorationHandler&) {
  logDropped(shownActivity(activity),
             "the application delegate does not implement "
             "application:continueUserActivity:restorationHandler:");
  return false;
}

void ApplicationDelegate::didReceiveMemoryWarning(Application&) {}

const Screen& Screen::main() {
  static const Screen screen;
  return screen;
}

RootTagSequence& RootTagSequence::shared() {
  static RootTagSequence sequence;
  return sequence;
}

Application::Application(std::shared_ptr<ApplicationDelegate> delegate)
    : delegate_(std::move(delegate)) {}

void Application::addLinkInterceptor(std::shared_ptr<LinkInterceptor> interceptor) {
  if (interceptor) interceptors_.push_back(std::move(interceptor));
}

// Uses |= rather than ||, so every interceptor and then the delegate are asked even after one
// returns true. Example: interceptors answering true and false plus a delegate answering false
// give true, with all three called.
bool Application::deliverOpenUrl(const Url& url, const Dictionary& options) {
  bool handled = false;
  for (const auto& interceptor : interceptors_)
    handled |= interceptor->openUrl(*this, url, options);
  if (delegate_) {
    handled |= delegate_->openUrl(*this, url, options);
  } else {
    // Without a delegate only the drop is logged; the interceptors' answers still decide the
    // result.
    logDropped(redactUrlForLog(url.absoluteString()), "the application has no delegate");
  }
  return handled;
}

bool Application::deliverContinueUserActivity(const UserActivity& activity) {
  bool handled = false;
  for (const auto& interceptor : interceptors_) {
    handled |= interceptor->continueUserActivity(*this, activity);
  }
  if (delegate_) {
    // The handler captures this, so a delegate that stores it must not call it after the
    // Application is destroyed.
    handled |= delegate_->continueUserActivity(*this, activity,
                                               [this] { restorationHandlerCalled_ = true; });
  } else {
    logDropped(shownActivity(activity), "the application has no delegate");
  }
  return handled;
}

void Application::deliverMemoryWarning() {
  if (delegate_) delegate_->didReceiveMemoryWarning(*this);
}

Application* Application::shared() { return sharedApplication(); }

bool registerDelegateClass(std::string className, DelegateFactory factory) {
  std::lock_guard lock(registryMutex());
  // A later registration under the same name replaces the earlier factory.
  registry().insert_or_assign(std::move(className), std::move(factory));
  return true;
}

std::shared_ptr<ApplicationDelegate> makeDelegate(std::string_view className) {
  DelegateFactory factory;
  {
    std::lock_guard lock(registryMutex());
    auto it = registry().find(className);
    if (it == registry().end()) return nullptr;
    factory = it->second;
  }
  // The factory is copied out and called with the lock released, so a factory may register classes
  // itself without deadlocking. An empty factory counts as no class.
  return factory ? factory() : nullptr;
}

void setApplicationHost(std::shared_ptr<ApplicationHost> host) {
  std::lock_guard lock(registryMutex());
  installedHost() = std::move(host);
}

int UIApplicationMain(int argc, char** argv, std::optional<std::string_view> principalClassName,
                      std::string_view delegateClassName) {
  // Any principal class name is rejected; only the default application class exists here.
  if (principalClassName) {
    std::fprintf(stderr, "UIApplicationMain: unknown application class \"%.*s\"\n",
                 static_cast<int>(principalClassName->size()), principalClassName->data());
    return kSoftwareError;
  }
  std::shared_ptr<ApplicationHost> host;
  {
    std::lock_guard lock(registryMutex());
    host = installedHost();
  }
  // Launch options are taken before the delegate is created, as ApplicationHost documents.
  LaunchOptionsPtr launchOptions = host ? host->launchOptions(argc, argv) : nullptr;
  std::shared_ptr<ApplicationDelegate> delegate = makeDelegate(delegateClassName);
  if (!delegate) {
    std::fprintf(stderr, "UIApplicationMain: no application delegate class named \"%.*s\"\n",
                 static_cast<int>(delegateClassName.size()), delegateClassName.data());
    return kSoftwareError;
  }
  // The Application lives in this stack frame, so shared() points to it only until the reset after
  // run().
  Application application(delegate);
  sharedApplication() = &application;
  const bool launched = delegate->didFinishLaunchingWithOptions(application, launchOptions);
  // Without a host the process ends with status 0 right after the launch callback, whatever that
  // callback returned.
  const int status = host ? host->run(application, launched) : 0;
  sharedApplication() = nullptr;
  return status;
}

}  // namespace quorvi::uikit
