/*
 * Drives a runtime instance from set-up to a running bundle. Two start tasks run concurrently, one
 * creating the engine on a serial start queue and one reading the bundle through the loader, and
 * whichever finishes second schedules execution on the engine's JS thread. A generation counter,
 * raised by each setUp, lets late callbacks from an earlier set-up recognise themselves and do
 * nothing. Calls made before the bundle has run wait in pendingCalls_ and are sent in order
 * afterwards. An error while loading invalidates the instance and raises the fatal error from the
 * main queue; an error after loading raises it directly.
 */
#include "platform/launch/runtime_instance.h"

#include <stdexcept>
#include <utility>

#include "platform/dispatch/global_queue.h"
#include "platform/dispatch/main_queue.h"
#include "util/log/log_sink.h"
#include "platform/script/script_error.h"
#include "platform/uiruntime/loader/bundle_format.h"
#include "platform/uiruntime/loader/indexed_bundle_reader.h"

namespace quorvi::uiruntime {
namespace {

// Task A of every runtime instance runs here. The queue lives as long as the
// process, so that no instance can end up destroying the queue its own task runs on.
dispatch::SerialQueue& startQueue() {
  // Allocated with new and never deleted, so no static destructor runs for it at exit.
  static dispatch::SerialQueue* queue = new dispatch::SerialQueue("com.quorvi.runtime.start");
  return *queue;
}

// Destroys `engine` on the main thread unless this is the main thread: an engine
// must never be destroyed on its own JS thread.
void discardOnMain(std::shared_ptr<RuntimeHost> engine) {
  if (!engine) return;
  if (dispatch::isMainThread()) {
    engine.reset();
  } else {
    // The engine moves into the task, so if this was the last reference the engine is destroyed
    // when the main queue runs the task.
    dispatch::MainQueue::shared().async([engine = std::move(engine)]() mutable { engine.reset(); });
  }
}

// The description a script error carries into the fatal error. An error with
// no script stack (a syntax error found before the program ran) says where the
// engine placed it instead, so that the file and line are named.
std::string describeScriptError(const script::ScriptError& error) {
  std::string description =
      error.name().empty() ? error.message() : error.name() + ": " + error.message();
  // With no stack and a location "a.js:3", the description gains " at a.js:3".
  if (error.stack().empty() && !error.location().empty()) description += " at " + error.location();
  return description;
}

std::optional<std::string> stackOf(const script::ScriptError& error) {
  // An empty stack is passed on as none, so terminationText adds no stack section.
  if (error.stack().empty()) return std::nullopt;
  return error.stack();
}

}  // namespace

EngineFactory defaultEngineFactory() {
  return [](RuntimeHost::Options options) {
    return std::make_unique<RuntimeHost>(std::move(options));
  };
}

std::string_view announcementName(Announcement announcement) {
  switch (announcement) {
    case Announcement::kWillStartLoading: return "willStartLoading";
    case Announcement::kWillReadBundle: return "willReadBundle";
    case Announcement::kDidReadBundle: return "didReadBundle";
    case Announcement::kWillStartExecuting: return "willStartExecuting";
    case Announcement::kDidLoad: return "didLoad";
    case Announcement::kDidFailToLoad: return "didFailToLoad";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer.
  return "unknown";
}

std::shared_ptr<RuntimeInstance> RuntimeInstance::create(RuntimeInstanceDelegate& delegate,
                                                         uikit::LaunchOptionsPtr launchOptions,
                                                         Options options) {
  std::shared_ptr<RuntimeInstance> instance(
      new RuntimeInstance(delegate, std::move(launchOptions), std::move(options)));
  // setUp runs only after the shared_ptr owns the instance, because setUp uses weak_from_this(),
  // which is empty before that.
  instance->setUp();
  return instance;
}

RuntimeInstance::RuntimeInstance(RuntimeInstanceDelegate& delegate,
                                 uikit::LaunchOptionsPtr launchOptions, Options options)
    : delegate_(delegate),
      launchOptions_(std::move(launchOptions)),
      options_(std::move(options)) {}

// The engine is handed to discardOnMain, so destroying the instance on the JS thread does not
// destroy the engine there.
RuntimeInstance::~RuntimeInstance() { discardOnMain(std::move(engine_)); }

void RuntimeInstance::addObserver(AnnouncementObserver observer) {
  std::lock_guard lock(mutex_);
  observers_.push_back(std::move(observer));
}

void RuntimeInstance::announce(Announcement announcement, const AnnouncementDetail& detail) {
  AnnouncementDetail filled = detail;
  // Observers always see this instance in the detail, whatever the caller put there.
  filled.instance = this;
  std::vector<AnnouncementObserver> observers;
  {
    std::lock_guard lock(mutex_);
    // Observers are copied and called outside the lock, so an observer may call back into locking
    // methods; one added during an announcement sees only later announcements.
    observers = observers_;
  }
  // The options observer is called before observers added through addObserver.
  if (options_.observer) options_.observer(announcement, filled);
  for (const AnnouncementObserver& observer : observers) observer(announcement, filled);
}

void RuntimeInstance::setUp() {
  // 1-2: the location, normalised.
  std::optional<uikit::Url> answer = delegate_.bundleUrl(*this);
  std::optional<uikit::Url> location;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // An empty answer keeps the previous location, so reload falls back to the last known bundle
    // location.
    if (answer && answer != bundleUrl_) bundleUrl_ = std::move(answer);
    bundleUrl_ = normalizeLocation(bundleUrl_);
    location = bundleUrl_;
    // Each set-up gets a new generation; callbacks carrying an older one are ignored.
    generation = ++generation_;
    valid_ = true;
    loading_ = true;
    source_.reset();
    indexedReader_.reset();
    // One count each for the engine task and the bundle task; startTaskDone goes on only when both
    // have reported.
    startTasksLeft_ = 2;
  }

  // 3: start.
  announce(Announcement::kWillStartLoading);
  if (options_.publishLaunchOptions) options_.publishLaunchOptions(launchOptions_);
  EngineFactory factory = delegate_.engineFactory(*this);

  // Callbacks capture a weak reference so queued tasks do not keep the instance alive.
  std::weak_ptr<RuntimeInstance> weak = weak_from_this();
  RuntimeHost::Options engineOptions;
  engineOptions.consoleOutput = options_.consoleOutput;
  engineOptions.moduleFilter = options_.moduleFilter;
  engineOptions.uncaughtErrorHandler = [weak](const script::ScriptError& error) {
    if (auto self = weak.lock()) self->reportError(describeScriptError(error), stackOf(error));
  };
  engineOptions.moduleSource = [weak](std::uint32_t id) -> std::string {
    auto self = weak.lock();
    // With the instance gone no module can be served, so the request fails with a script error.
    if (!self) throw script::ScriptError("the runtime instance is gone");
    return self->moduleSource(id);
  };

  // Task A: the engine.
  startQueue().async([weak, generation, factory = std::move(factory),
                      engineOptions = std::move(engineOptions)]() mutable {
    std::shared_ptr<RuntimeHost> engine;
    std::optional<std::string> failure;
    try {
      // A missing factory and a null result become exceptions, so they take the same failure path
      // as a throwing factory.
      if (!factory) throw std::runtime_error("the delegate gave no engine factory");
      engine = factory(std::move(engineOptions));
      if (!engine) throw std::runtime_error("the engine factory made no engine");
    } catch (const script::ScriptError& error) {
      failure = "Could not create the engine: " + describeScriptError(error);
    } catch (const std::exception& error) {
      failure = std::string("Could not create the engine: ") + error.what();
    }
    auto self = weak.lock();
    // Instance gone: the new engine is only released, on the main thread.
    if (!self) {
      discardOnMain(std::move(engine));
      return;
    }
    // Reported before this task is counted, while loading_ is still true, so reportError
    // invalidates the instance and execution never starts.
    if (failure) self->reportError(std::move(*failure));
    {
      std::lock_guard lock(self->mutex_);
      // The engine is installed only for the current, still valid set-up; otherwise no swap
      // happens and the new engine is released below.
      if (generation == self->generation_ && self->valid_) std::swap(self->engine_, engine);
    }
    discardOnMain(std::move(engine));  // an engine made for a set-up that is over
    // Counted in every outcome that gets this far, so the count can reach zero however the task
    // ended.
    self->startTaskDone(generation);
  });

  // Task B: the bundle.
  announce(Announcement::kWillReadBundle);
  loadBundle(
      location,
      [](std::function<void()> task) {
        dispatch::globalQueue(dispatch::Priority::kDefault)->async(std::move(task));
      },
      [weak, generation](std::optional<LoaderError> error, std::optional<BundleSource> source) {
        if (auto self = weak.lock()) self->bundleRead(generation, std::move(error), std::move(source));
      });
}

void RuntimeInstance::bundleRead(std::uint64_t generation, std::optional<LoaderError> error,
                                 std::optional<BundleSource> source) {
  {
    std::lock_guard lock(mutex_);
    // A read from an earlier set-up is dropped without being counted, since the current set-up has
    // its own counter.
    if (generation != generation_) return;
  }
  // The detail carries the source when one was read and null otherwise.
  announce(Announcement::kDidReadBundle, {nullptr, source ? &*source : nullptr, nullptr});
  if (error) {
    // The message is the loader's fixed text; the detail says what the system
    // found, on its own line before the fatal one.
    if (!error->detail.empty()) log::writeLine("[E] <loader> " + error->detail);
    reportError(error->message);
  } else if (source) {
    std::lock_guard lock(mutex_);
    // Checked again because a reload may have begun since the first check.
    if (generation == generation_) source_ = std::move(source);
  }
  startTaskDone(generation);
}

void RuntimeInstance::startTaskDone(std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    // With startTasksLeft_ at 2, the first finisher leaves 1 and returns; the second brings it to
    // 0 and schedules execution.
    if (generation != generation_ || --startTasksLeft_ > 0) return;
  }
  std::weak_ptr<RuntimeInstance> weak = weak_from_this();
  dispatch::globalQueue(dispatch::Priority::kUserInteractive)->async([weak, generation] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<RuntimeHost> engine;
    {
      std::lock_guard lock(self->mutex_);
      // Skipped when either start task failed (no source or no engine), the instance was
      // invalidated, or a newer set-up began.
      if (generation != self->generation_ || !self->valid_ || !self->loading_ ||
          !self->source_ || !self->engine_) {
        return;
      }
      engine = self->engine_;
    }
    // The bundle is evaluated on the engine's JS thread; this worker only posts it.
    engine->post([weak, generation](script::Runtime& runtime) {
      if (auto instance = weak.lock()) instance->execute(generation, runtime);
    });
    self.reset();
    discardOnMain(std::move(engine));  // normally not the last reference
  });
}

void RuntimeInstance::execute(std::uint64_t generation, script::Runtime& runtime) {
  std::optional<BundleSource> source;
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || !valid_ || !loading_ || !source_) return;
    // Copied so the lock is not held while the bundle is evaluated.
    source = source_;
  }
  announce(Announcement::kWillStartExecuting);
  const std::string sourceName = sourceNameFor(source->url);
  try {
    // An indexed bundle evaluates only its startup code; its other modules are served later by
    // moduleSource through the reader kept in indexedReader_.
    if (isIndexedBundle(source->bytes())) {
      auto reader = std::make_shared<IndexedBundleReader>(sourceName);
      {
        std::lock_guard lock(mutex_);
        indexedReader_ = reader;
      }
      const std::string startup = reader->takeStartupCode();
      (void)runtime.evaluate(startup, sourceName);
    } else {
      const ZeroTerminatedProgram program(source->bytes());
      // A file that ends in its terminating zero byte carries that byte within its
      // length; it ends the program text and is not part of it (our engine would
      // reject it as a character of the source).
      std::size_t length = program.length();
      // A 5-byte buffer whose last byte is zero is evaluated as its first 4 bytes.
      if (length > 0 && program.buffer()[length - 1] == '\0') --length;
      (void)runtime.evaluate(std::string_view(program.buffer(), length), sourceName);
    }
  } catch (const script::ScriptError& error) {
    // The error arrives while loading_ is still true, so reportError invalidates the instance and
    // the pending calls are never sent.
    reportError(describeScriptError(error), stackOf(error));
    return;
  } catch (const std::exception& error) {
    reportError(error.what());
    return;
  }

  // The pending calls go out in order, under the lock, so that no later call can
  // overtake them; each one only posts to the JS thread.
  {
    std::lock_guard lock(mutex_);
    // Checked again because an uncaught-error report or an invalidate may have run during
    // evaluation.
    if (generation != generation_ || !valid_ || !loading_) return;
    // If the engine was discarded meanwhile, the pending calls are cleared without being sent.
    if (engine_) {
      for (auto& call : pendingCalls_) call(*engine_);
    }
    pendingCalls_.clear();
    source_.reset();  // the engine has the program now
    loading_ = false;
  }
  std::weak_ptr<RuntimeInstance> weak = weak_from_this();
  // didLoad is announced from the main queue, after loading_ is already false.
  dispatch::MainQueue::shared().async([weak] {
    if (auto self = weak.lock()) self->announce(Announcement::kDidLoad);
  });
}

void RuntimeInstance::enqueueCall(std::function<void(RuntimeHost&)> call) {
  std::unique_lock lock(mutex_);
  // Calls on an invalidated instance are dropped.
  if (!valid_) return;
  // While loading or without an engine the call waits; execute later sends it after the ones
  // queued before it.
  if (loading_ || !engine_) {
    pendingCalls_.push_back(std::move(call));
    return;
  }
  // Run with the lock held, so it cannot overtake calls being flushed by execute.
  call(*engine_);
}

void RuntimeInstance::runApplication(std::string componentName, int rootTag,
                                     Dynamic::Object initialProps) {
  enqueueCall([componentName = std::move(componentName), rootTag,
               initialProps = std::move(initialProps)](RuntimeHost& engine) {
    engine.runApplication(componentName, rootTag, initialProps);
  });
}

void RuntimeInstance::reportError(std::string description, std::optional<std::string> stack) {
  bool wasLoading = false;
  {
    std::lock_guard lock(mutex_);
    if (!valid_) return;  // invalidated: nothing listens any more
    wasLoading = loading_;
    // During loading only the first error counts: it clears valid_, so later reports return at the
    // check above and one fatal error is raised.
    if (wasLoading) {
      valid_ = false;
      loading_ = false;
      pendingCalls_.clear();
    }
  }
  if (!wasLoading) {
    // After loading the error is raised on the caller's thread and the instance stays valid.
    raiseFatalError(description, stack, options_.fatalHandler);
    return;
  }
  std::weak_ptr<RuntimeInstance> weak = weak_from_this();
  // During loading the engine is dropped and didFailToLoad announced on the main queue, then the
  // fatal error is raised there.
  dispatch::MainQueue::shared().async(
      [weak, description = std::move(description), stack = std::move(stack)] {
        auto self = weak.lock();
        if (!self) return;
        self->discardEngine();
        // The failure's description is the third field of the detail.
        self->announce(Announcement::kDidFailToLoad, {nullptr, nullptr, &description});
        raiseFatalError(description, stack, self->options_.fatalHandler);
      });
}

std::string RuntimeInstance::moduleSource(std::uint32_t id) {
  std::shared_ptr<IndexedBundleReader> reader;
  {
    std::lock_guard lock(mutex_);
    reader = indexedReader_;
  }
  if (!reader) {
    // For id 7 this reads "nativeRequire(7): this bundle has no indexed modules".
    throw script::ScriptError("nativeRequire(" + std::to_string(id) +
                              "): this bundle has no indexed modules");
  }
  return reader->module(id);
}

void RuntimeInstance::reload() {
  // Invalidating first drops the pending calls and the old engine; setUp then raises the
  // generation, so tasks left from the old set-up do nothing.
  invalidate();
  setUp();
}

void RuntimeInstance::invalidate() {
  {
    std::lock_guard lock(mutex_);
    valid_ = false;
    loading_ = false;
    pendingCalls_.clear();
  }
  discardEngine();
}

void RuntimeInstance::discardEngine() {
  std::shared_ptr<RuntimeHost> engine;
  {
    std::lock_guard lock(mutex_);
    engine = std::move(engine_);
    // The reader and source go with the engine, so moduleSource fails and a later execute finds
    // nothing to run.
    indexedReader_.reset();
    source_.reset();
  }
  // The engine is released after the lock is dropped, on the main thread.
  discardOnMain(std::move(engine));
}

bool RuntimeInstance::isLoading() const {
  std::lock_guard lock(mutex_);
  return loading_;
}

bool RuntimeInstance::isValid() const {
  std::lock_guard lock(mutex_);
  return valid_;
}

std::optional<uikit::Url> RuntimeInstance::bundleUrl() const {
  std::lock_guard lock(mutex_);
  return bundleUrl_;
}

std::shared_ptr<RuntimeHost> RuntimeInstance::engine() const {
  std::lock_guard lock(mutex_);
  return engine_;
}

Dynamic dynamicFromValue(const uikit::Value& value) {
  // Kinds are tested in order; a value matching none of the earlier kinds is read as a dictionary.
  if (value.isNull()) return Dynamic();
  if (value.isBool()) return Dynamic(value.boolValue());
  if (value.isInteger()) return Dynamic(value.integer());
  if (value.isReal()) return Dynamic(value.numberValue());
  if (value.isString()) return Dynamic(value.string());
  if (value.isBytes()) {
    Dynamic::Array bytes;
    // Each byte becomes an integer 0-255, so bytes {1, 255} give the array [1, 255].
    for (std::uint8_t byte : value.bytes()) bytes.emplace_back(static_cast<int>(byte));
    return Dynamic(std::move(bytes));
  }
  if (value.isArray()) {
    Dynamic::Array array;
    for (const uikit::Value& element : value.array()) array.push_back(dynamicFromValue(element));
    return Dynamic(std::move(array));
  }
  Dynamic::Object object;
  for (const auto& [key, member] : value.dictionary()) object.set(key, dynamicFromValue(member));
  return Dynamic(std::move(object));
}

}  // namespace quorvi::uiruntime
