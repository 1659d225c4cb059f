#pragma once
// The classic root view: the view the bundle's root component renders into.
//
// On creation it keeps a copy of the initial properties, takes the next root tag
// of the process (1, 11, 21, ...), subscribes to the runtime instance's
// announcements that the bundle starts loading and has loaded, and at once issues
// the run request for its component with {rootTag, initialProps}. The run request
// waits in the instance's pending-call queue until the bundle has executed.
//
// Thread-safety: created and used on the main thread; the announcement flags may
// be read from any thread.

#include <atomic>
#include <memory>
#include <string>

#include "platform/launch/runtime_instance.h"
#include "platform/uikit/value.h"
#include "platform/uikit/views.h"

namespace quorvi::uiruntime {

class RootView final : public uikit::View, public std::enable_shared_from_this<RootView> {
 public:
  // A root view with a zero frame for `instance`, running `moduleName`.
  [[nodiscard]] static std::shared_ptr<RootView> create(const std::shared_ptr<RuntimeInstance>& instance,
                                                        std::string moduleName,
                                                        uikit::Dictionary initialProperties);

  [[nodiscard]] const std::string& moduleName() const { return moduleName_; }
  [[nodiscard]] const uikit::Dictionary& initialProperties() const { return initialProperties_; }
  // The view the component's content goes into; carries the root tag too.
  [[nodiscard]] const std::shared_ptr<uikit::View>& contentView() const { return contentView_; }
  // Whether the instance announced that the bundle started loading / has loaded
  // since this view subscribed.
  [[nodiscard]] bool sawLoadingStart() const { return sawLoadingStart_.load(); }
  [[nodiscard]] bool sawLoaded() const { return sawLoaded_.load(); }

  RootView(std::string moduleName, uikit::Dictionary initialProperties);

 private:
  std::string moduleName_;
  uikit::Dictionary initialProperties_;
  std::shared_ptr<uikit::View> contentView_;
  std::atomic<bool> sawLoadingStart_{false};
  std::atomic<bool> sawLoaded_{false};
};

}  // namespace quorvi::uiruntime
