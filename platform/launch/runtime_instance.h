#pragma once
// The runtime instance: the object that loads the application bundle, runs it on
// its engine and relays calls between the bundle and native code.
//
// Set-up (main thread; at creation and again at each reload):
//   1. ask the delegate's bundle location query; a present answer that differs
//      from the previous set-up's becomes the location, otherwise it stays;
//   2. normalise the location (parse its text again);
//   3. announce kWillStartLoading, then run two tasks side by side:
//        A  create the engine from the delegate's engine factory (its own JS
//           thread, every registered native module, the bundle globals);
//        B  load the bundle: announce kWillReadBundle, the synchronous attempt
//           on this thread, the background read of a plain bundle, then announce
//           kDidReadBundle with the source (or none);
//   4. when both are done, on a global queue of user-interactive priority: if
//      bytes were obtained and the instance is still loading, execute the bundle
//      on the JS thread: announce kWillStartExecuting, evaluate (an indexed
//      bundle through its start-up code, a plain one whole), deliver the
//      pending-call queue in order, leave the loading state, then announce
//      kDidLoad on the main thread.
//
// Pending calls: a call into the bundle made while loading (the root view's run
// request among them) waits in the pending-call queue and is delivered after the
// bundle's top-level code has run, before any later call.
//
// Failures: an error while valid and loading makes the instance invalid and no
// longer loading; on the main thread the engine is discarded, kDidFailToLoad is
// announced and the fatal error raised. An error after loading (a script error
// nothing caught, say) raises the fatal error at once; an error after the
// instance was invalidated is ignored.
//
// Thread-safety: create(), reload() and invalidate() on the main thread; the
// other members from any thread. Announcements are made on the thread named in
// the list above.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/serial_queue.h"
#include "platform/launch/fatal.h"
#include "platform/uikit/launch_options.h"
#include "platform/uikit/url.h"
#include "platform/uikit/value.h"
#include "platform/uiruntime/dynamic.h"
#include "platform/uiruntime/loader/bundle_loader.h"
#include "platform/uiruntime/runtime_host.h"

namespace quorvi::uiruntime {

class IndexedBundleReader;
class RuntimeInstance;

// Creates the engine: the JS thread with its runtime, the native modules and the
// globals, configured by `options`.
using EngineFactory = std::function<std::unique_ptr<RuntimeHost>(RuntimeHost::Options options)>;

// The factory of the engine this system runs bundles on.
[[nodiscard]] EngineFactory defaultEngineFactory();

// What the runtime instance asks of its delegate, on the main thread.
class RuntimeInstanceDelegate {
 public:
  virtual ~RuntimeInstanceDelegate() = default;
  // The bundle location query: where the bundle lies, or nullopt.
  [[nodiscard]] virtual std::optional<uikit::Url> bundleUrl(RuntimeInstance& instance) = 0;
  // The factory of the engine to run the bundle on.
  [[nodiscard]] virtual EngineFactory engineFactory(RuntimeInstance& instance) = 0;
};

enum class Announcement {
  kWillStartLoading,
  kWillReadBundle,
  kDidReadBundle,
  kWillStartExecuting,
  kDidLoad,
  kDidFailToLoad,
};

// "willStartLoading", "willReadBundle", ...: for logs and tests.
[[nodiscard]] std::string_view announcementName(Announcement announcement);

// What comes with an announcement.
struct AnnouncementDetail {
  RuntimeInstance* instance = nullptr;
  const BundleSource* source = nullptr;  // kDidReadBundle: the source, or null
  const std::string* error = nullptr;    // kDidFailToLoad: the error's description
};

using AnnouncementObserver = std::function<void(Announcement, const AnnouncementDetail&)>;

class RuntimeInstance : public std::enable_shared_from_this<RuntimeInstance> {
 public:
  struct Options {
    // Sees every announcement of the instance, from its first.
    AnnouncementObserver observer;
    // Where console.log lines go (default: stdout, one write per line).
    std::function<void(std::string_view line)> consoleOutput;
    // Which native module classes the engine instantiates; unset: all.
    std::function<bool(const ModuleClass&)> moduleFilter;
    // Receives the launch options at each set-up, before the engine exists, for
    // the modules that answer from them (the linking module's initial link).
    std::function<void(const uikit::LaunchOptionsPtr&)> publishLaunchOptions;
    // Receives the fatal error; unset: the process-wide handler.
    FatalHandler fatalHandler;
  };

  // Creates the instance and sets it up at once (main thread). `delegate` must
  // outlive the instance.
  [[nodiscard]] static std::shared_ptr<RuntimeInstance> create(RuntimeInstanceDelegate& delegate,
                                                               uikit::LaunchOptionsPtr launchOptions,
                                                               Options options);
  // Discards the engine (main thread).
  ~RuntimeInstance();
  RuntimeInstance(const RuntimeInstance&) = delete;
  RuntimeInstance& operator=(const RuntimeInstance&) = delete;

  // Adds an observer of the announcements made from now on.
  void addObserver(AnnouncementObserver observer);

  // Makes a call into the bundle: at once when loading is over, otherwise after
  // the bundle has executed, in the order the calls were made. The call runs on
  // the thread that delivers it and typically posts to the JS thread.
  void enqueueCall(std::function<void(RuntimeHost& engine)> call);

  // The run request: asks the bundle's component registry to run the component
  // registered under `componentName` with {rootTag, initialProps}.
  void runApplication(std::string componentName, int rootTag, Dynamic::Object initialProps);

  // Invalidates the instance and sets it up again, asking the bundle location
  // query anew (main thread).
  void reload();
  // Marks the instance invalid and discards its engine (main thread). Waits for
  // the engine's queues to wind down.
  void invalidate();

  // Reports an error of the runtime: the failure path while loading, the fatal
  // error after it; ignored once invalid.
  void reportError(std::string description, std::optional<std::string> stack = {});

  [[nodiscard]] bool isLoading() const;
  [[nodiscard]] bool isValid() const;
  [[nodiscard]] std::optional<uikit::Url> bundleUrl() const;
  [[nodiscard]] const uikit::LaunchOptionsPtr& launchOptions() const { return launchOptions_; }
  // The engine, once task A has created it and until it is discarded.
  [[nodiscard]] std::shared_ptr<RuntimeHost> engine() const;

 private:
  struct LoadState;

  RuntimeInstance(RuntimeInstanceDelegate& delegate, uikit::LaunchOptionsPtr launchOptions,
                  Options options);

  void setUp();
  void announce(Announcement announcement, const AnnouncementDetail& detail = {});
  void bundleRead(std::uint64_t generation, std::optional<LoaderError> error,
                  std::optional<BundleSource> source);
  void startTaskDone(std::uint64_t generation);
  void execute(std::uint64_t generation, script::Runtime& runtime);
  void failWhileLoading(std::uint64_t generation, std::string description,
                        std::optional<std::string> stack);
  [[nodiscard]] std::string moduleSource(std::uint32_t id);
  void discardEngine();

  RuntimeInstanceDelegate& delegate_;
  const uikit::LaunchOptionsPtr launchOptions_;
  const Options options_;
  // Runs task A; kept so that engine creation never blocks a global queue.
  const std::shared_ptr<dispatch::SerialQueue> startQueue_;

  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;  // one per set-up
  bool valid_ = false;
  bool loading_ = false;
  std::optional<uikit::Url> bundleUrl_;
  std::shared_ptr<RuntimeHost> engine_;
  std::optional<BundleSource> source_;  // the bytes kept for execution
  int startTasksLeft_ = 0;
  std::shared_ptr<IndexedBundleReader> indexedReader_;
  std::vector<std::function<void(RuntimeHost&)>> pendingCalls_;
  std::vector<AnnouncementObserver> observers_;
};

// Dynamic form of a platform value, for initial properties and the like.
[[nodiscard]] Dynamic dynamicFromValue(const uikit::Value& value);

}  // namespace quorvi::uiruntime
