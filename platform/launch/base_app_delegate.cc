/*
 * Implements the launch sequence that joins a runtime instance, a root view and a key window, and
 * the answers this object gives when the instance queries its delegate. The instance is created at
 * most once per delegate, so a repeated launch call reuses it, while each call builds a new root
 * view and window. shutDownRuntime is where the held instance is invalidated and released.
 */
#include "platform/launch/base_app_delegate.h"

#include "platform/launch/fatal.h"

namespace quorvi::uiruntime {

bool BaseAppDelegate::didFinishLaunchingWithOptions(uikit::Application&,
                                                    const uikit::LaunchOptionsPtr& launchOptions) {
  uikit::Dictionary properties = prepareInitialProperties();
  // An instance already held is kept, so a second launch call does not start loading again.
  if (!runtimeInstance_) {
    runtimeInstance_ = RuntimeInstance::create(*this, launchOptions, runtimeOptions_);
  }
  std::shared_ptr<RootView> rootView =
      RootView::create(runtimeInstance_, rootComponentName_, std::move(properties));
  rootView->setBackgroundColor(uikit::Color::kSystemBackground);

  window_ = std::make_shared<uikit::Window>(uikit::Screen::main().bounds());
  auto controller = std::make_shared<uikit::ViewController>();
  controller->setView(rootView);
  window_->setRootViewController(controller);
  // shared_from_this needs this delegate to be owned by a shared_ptr; otherwise it throws
  // std::bad_weak_ptr.
  window_->windowScene()->setDelegate(
      std::static_pointer_cast<uikit::SceneDelegate>(shared_from_this()));
  window_->makeKeyAndVisible();
  return true;
}

std::optional<uikit::Url> BaseAppDelegate::bundleUrl(RuntimeInstance&) {
  // Goes through the fatal handler from the runtime options when one is set; with the default
  // handler the process ends here, so the return runs only when a handler returns.
  raiseFatalError(
      "BaseAppDelegate: the bundle location query is not answered; a subclass must give "
      "the bundle's location",
      std::nullopt, runtimeOptions_.fatalHandler);
  return std::nullopt;
}

EngineFactory BaseAppDelegate::engineFactory(RuntimeInstance&) { return defaultEngineFactory(); }

// Only counts the change; the count is what windowFrameChangeCount reports.
void BaseAppDelegate::windowSceneDidUpdateCoordinateSpace() { windowFrameChanges_.fetch_add(1); }

uikit::Dictionary BaseAppDelegate::prepareInitialProperties() {
  return initialProperties_.value_or(uikit::Dictionary{});
}

void BaseAppDelegate::shutDownRuntime() {
  // Invalidated before the reset, so the engine and pending calls are dropped even while other
  // owners still hold the instance.
  if (runtimeInstance_) runtimeInstance_->invalidate();
  runtimeInstance_.reset();
}

}  // namespace quorvi::uiruntime
