/*
 * Builds a root view for a runtime instance, subscribes it to the instance's loading announcements
 * through a weak observer, and sends the run request for its module immediately. The view and its
 * content view carry the same root tag, and the initial properties are converted to a dynamic
 * object for the request.
 */
#include "platform/launch/root_view.h"

namespace quorvi::uiruntime {

RootView::RootView(std::string moduleName, uikit::Dictionary initialProperties)
    : uikit::View(uikit::Rect{}),
      moduleName_(std::move(moduleName)),
      initialProperties_(std::move(initialProperties)) {}

std::shared_ptr<RootView> RootView::create(const std::shared_ptr<RuntimeInstance>& instance,
                                           std::string moduleName,
                                           uikit::Dictionary initialProperties) {
  auto view = std::make_shared<RootView>(std::move(moduleName), std::move(initialProperties));
  // The observer holds the view weakly, so the instance's observer list does not keep the view
  // alive; once the view is gone the observer does nothing.
  std::weak_ptr<RootView> weak = view;
  instance->addObserver([weak](Announcement announcement, const AnnouncementDetail&) {
    auto self = weak.lock();
    if (!self) return;
    if (announcement == Announcement::kWillStartLoading) self->sawLoadingStart_.store(true);
    if (announcement == Announcement::kDidLoad) self->sawLoaded_.store(true);
  });

  // The instance is valid from its creation: the content view and the run
  // request come at once.
  const int rootTag = uikit::RootTagSequence::shared().next();
  view->setTag(rootTag);
  view->contentView_ = std::make_shared<uikit::View>(uikit::Rect{});
  view->contentView_->setTag(rootTag);
  Dynamic::Object props = dynamicFromValue(uikit::Value(view->initialProperties_)).asObject();
  // While the instance is loading or has no engine, enqueueCall keeps this request pending until
  // the bundle has executed; an invalidated instance drops it.
  instance->runApplication(view->moduleName_, rootTag, std::move(props));
  return view;
}

}  // namespace quorvi::uiruntime
