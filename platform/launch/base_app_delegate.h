#pragma once
// The UI runtime's base application delegate: one object that is the
// application's delegate, the runtime instance's delegate and the window scene's
// delegate. An application subclasses it, sets the root component name and the
// initial properties, and answers the bundle location query.
//
// Launch sequence (didFinishLaunchingWithOptions, main thread):
//   1. initial properties from prepareInitialProperties() (the property as set);
//   2. unless one is held: create the runtime instance with this object as its
//      delegate and the launch options as received (loading starts at once);
//   3. the root view for the instance, the root component name and those
//      properties, with a zero frame and the system background colour;
//   4. a new window with the main screen's bounds, kept as the window;
//   5-6. a new plain view controller with the root view, as the window's root;
//   7. this object becomes the delegate of the window's scene;
//   8. the window is made key and visible;
//   9. true.
//
// The base answers the bundle location query with a fatal error: a subclass must
// answer it. The engine factory is the system's engine (defaultEngineFactory()).
// As scene delegate it answers a geometry change by posting the window-frame
// change notification (counted by windowFrameChangeCount()).
//
// The base delegate owns the runtime instance and the window for the life of the
// process (shutDownRuntime() ends the instance explicitly).
//
// Thread-safety: main thread only.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/launch/root_view.h"
#include "platform/launch/runtime_instance.h"
#include "platform/uikit/application.h"
#include "platform/uikit/value.h"
#include "platform/uikit/views.h"

namespace quorvi::uiruntime {

class BaseAppDelegate : public uikit::ApplicationDelegate,
                        public RuntimeInstanceDelegate,
                        public uikit::SceneDelegate,
                        public std::enable_shared_from_this<BaseAppDelegate> {
 public:
  BaseAppDelegate() = default;

  // The base launch sequence.
  bool didFinishLaunchingWithOptions(uikit::Application& application,
                                     const uikit::LaunchOptionsPtr& launchOptions) override;

  // RuntimeInstanceDelegate. The base has no bundle: fatal error, nullopt.
  [[nodiscard]] std::optional<uikit::Url> bundleUrl(RuntimeInstance& instance) override;
  [[nodiscard]] EngineFactory engineFactory(RuntimeInstance& instance) override;

  // SceneDelegate.
  void windowSceneDidUpdateCoordinateSpace() override;

  // Properties.
  [[nodiscard]] const std::string& rootComponentName() const { return rootComponentName_; }
  void setRootComponentName(std::string name) { rootComponentName_ = std::move(name); }
  [[nodiscard]] const std::optional<uikit::Dictionary>& initialProperties() const {
    return initialProperties_;
  }
  void setInitialProperties(std::optional<uikit::Dictionary> properties) {
    initialProperties_ = std::move(properties);
  }
  [[nodiscard]] const std::shared_ptr<RuntimeInstance>& runtimeInstance() const {
    return runtimeInstance_;
  }
  [[nodiscard]] const std::shared_ptr<uikit::Window>& window() const { return window_; }
  [[nodiscard]] int windowFrameChangeCount() const { return windowFrameChanges_.load(); }

  // How the runtime instance is configured (console output, module filter,
  // observers, fatal handler); set before launch.
  void setRuntimeOptions(RuntimeInstance::Options options) { runtimeOptions_ = std::move(options); }
  [[nodiscard]] const RuntimeInstance::Options& runtimeOptions() const { return runtimeOptions_; }

  // Invalidates the runtime instance and lets it go: its engine and module
  // queues wind down. For the end of the process.
  void shutDownRuntime();

 protected:
  // The initial properties for the root view: the property, unchanged (an empty
  // dictionary when it was never set).
  [[nodiscard]] virtual uikit::Dictionary prepareInitialProperties();

 private:
  std::string rootComponentName_;
  std::optional<uikit::Dictionary> initialProperties_;
  std::shared_ptr<RuntimeInstance> runtimeInstance_;
  std::shared_ptr<uikit::Window> window_;
  RuntimeInstance::Options runtimeOptions_;
  std::atomic<int> windowFrameChanges_{0};
};

}  // namespace quorvi::uiruntime
