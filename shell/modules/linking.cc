/*
 * Keeps process-wide launch options and a list of weak references to each live Linking module's
 * event target, all behind one mutex. Constructing a module adds its target to the list;
 * getInitialURL resolves with the link derived from the stored options, or null. handleOpenUrl
 * prunes dead entries, takes strong references under the lock and sends "url" to each after
 * releasing it.
 */
#include "shell/modules/linking.h"

#include <algorithm>
#include <vector>

#include "shell/bundle_location.h"

namespace quorvi::shell {
namespace {

// Function-local statics are built on first use, so the static functions work before any module
// exists.
std::mutex& stateMutex() {
  static std::mutex mutex;
  return mutex;
}

uikit::LaunchOptionsPtr& storedLaunchOptions() {
  static uikit::LaunchOptionsPtr options;
  return options;
}

// The live Linking modules that the open-URL notification reaches.
std::vector<std::weak_ptr<uiruntime::ModuleEventTarget>>& observers() {
  static std::vector<std::weak_ptr<uiruntime::ModuleEventTarget>> list;
  return list;
}

}  // namespace

// The list holds only a weak reference, so the module alone owns observer_ and its entry expires
// when the module goes.
URTLinking::URTLinking() : observer_(std::make_shared<uiruntime::ModuleEventTarget>(this)) {
  std::lock_guard lock(stateMutex());
  observers().push_back(observer_);
}

URTLinking::~URTLinking() { invalidate(); }

void URTLinking::invalidate() { observer_->clear(); }

void URTLinking::registerMethods(uiruntime::MethodTable& methods) {
  methods.add("getInitialURL", this, &URTLinking::getInitialURL);
}

// launchOptions() hands back a copy of the stored pointer taken under the lock; the link is then
// derived outside it.
void URTLinking::getInitialURL(uiruntime::Promise promise) {
  std::optional<std::string> link = initialLinkFrom(launchOptions());
  promise.resolve(link ? uiruntime::Dynamic(*link) : uiruntime::Dynamic());
}

void URTLinking::setLaunchOptions(uikit::LaunchOptionsPtr options) {
  std::lock_guard lock(stateMutex());
  storedLaunchOptions() = std::move(options);
}

uikit::LaunchOptionsPtr URTLinking::launchOptions() {
  std::lock_guard lock(stateMutex());
  return storedLaunchOptions();
}

void URTLinking::handleOpenUrl(const uikit::Url& url) {
  std::vector<std::shared_ptr<uiruntime::ModuleEventTarget>> live;
  {
    std::lock_guard lock(stateMutex());
    auto& list = observers();
    std::erase_if(list, [](const auto& observer) { return observer.expired(); });
    for (const auto& weak : list) {
      if (auto observer = weak.lock()) live.push_back(std::move(observer));
    }
  }
  // Events go out after the lock is released, so no handler runs while the mutex is held.
  for (const auto& observer : live) {
    observer->sendEvent(kUrlEvent, uiruntime::Dynamic::Object{{"url", url.absoluteString()}});
  }
}

bool URTLinking::handleContinueUserActivity(const uikit::UserActivity& activity) {
  // An activity of another type, or one without a page URL, returns false and sends nothing.
  if (activity.activityType != uikit::kActivityTypeBrowsingWeb || !activity.webpageUrl) {
    return false;
  }
  handleOpenUrl(*activity.webpageUrl);
  return true;
}

}  // namespace quorvi::shell
