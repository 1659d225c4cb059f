#pragma once
// The runtime host: a JS thread with its engine, every registered native module,
// and the globals the bundle uses (documented in docs/bundle-api.md):
// NativeModules, AppRegistry, NativeEventEmitter, nativeRequire, console,
// setTimeout and clearTimeout.
//
// Start-up (in the constructor): the JS thread and runtime are created; each module
// class is instantiated, gets its bridge, declares its methods and is set up (on the
// main thread for modules that ask for it, on the JS thread otherwise); the globals
// are installed. The constructor waits for all of this; called on the main thread it
// keeps serving the main queue meanwhile, so main-thread set-up cannot deadlock.
// Called on another thread, the main thread must be running its loop.
//
// Shutdown (in the destructor): new calls, events and timers are dropped, each
// module's invalidate() runs on its method queue, the queues are drained, the runtime
// is destroyed on the JS thread, then the modules. The destructor must not run on
// the JS thread or on a module's method queue (it waits for both); destroy a host on
// the main thread or any other thread of your own.
//
// Thread-safety: every member may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/script/script_thread.h"
#include "platform/uiruntime/bridge.h"
#include "platform/uiruntime/dynamic.h"
#include "platform/uiruntime/module_registry.h"

namespace quorvi::uiruntime {

class HostBridge;

class RuntimeHost {
 public:
  struct Options {
    // Receives each console.log line (without its newline). Default: stdout, one
    // write per line, so that a reader of a pipe sees each line at once.
    std::function<void(std::string_view line)> consoleOutput;
    // Receives script errors no caller catches: thrown by callbacks, event
    // listeners, timers, promise methods' reactions or code run with post().
    // Default: an error line in the log. Either way they are counted.
    std::function<void(const script::ScriptError& error)> uncaughtErrorHandler;
    // Gives the source text of module `id` for nativeRequire(id); throws (with the
    // message the bundle should see) when there is none. Unset: nativeRequire
    // raises an error saying the bundle has no indexed modules.
    std::function<std::string(std::uint32_t id)> moduleSource;
    // Which module classes to instantiate; unset: every registered class.
    std::function<bool(const ModuleClass&)> moduleFilter;
    // Label of the JS thread.
    std::string jsThreadLabel = "quorvi.js";
  };

  RuntimeHost();
  explicit RuntimeHost(Options options);
  ~RuntimeHost();
  RuntimeHost(const RuntimeHost&) = delete;
  RuntimeHost& operator=(const RuntimeHost&) = delete;

  // Evaluates `source` under `fileName` on the JS thread and waits for it, then runs
  // the promise jobs it queued. Throws script::ScriptError when the script throws.
  void evaluate(std::string_view source, std::string_view fileName);

  // Runs the component registered under `componentName` with AppRegistry: calls its
  // provider, then the component with one argument {rootTag, initialProps}. Posted
  // to the JS thread; an error (such as an unregistered name) is an uncaught error.
  void runApplication(std::string componentName, int rootTag, Dynamic::Object initialProps);

  // Runs `work` on the JS thread later.
  void post(std::function<void(script::Runtime&)> work);

  // Runs `work` on the JS thread and returns its result; see ScriptThread::call.
  template <class F>
  auto call(F&& work) {
    return scriptThread().call(std::forward<F>(work));
  }

  // The bridge the modules see.
  [[nodiscard]] Bridge& bridge();
  // The module instance named `name`, or nullptr.
  [[nodiscard]] NativeModule* module(std::string_view name) const;
  // The names of the instantiated modules, in registration order.
  [[nodiscard]] std::vector<std::string> moduleNames() const;

  // How many uncaught script errors occurred so far.
  [[nodiscard]] std::size_t uncaughtErrorCount() const;

 private:
  script::ScriptThread& scriptThread();

  std::shared_ptr<HostBridge> bridge_;
};

}  // namespace quorvi::uiruntime
