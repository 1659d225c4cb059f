#pragma once
// What a native module sees of the runtime it belongs to (NativeModule::bridge()).
//
// Thread-safety: every member may be called from any thread; scriptRuntime() gives
// a runtime only on the JS thread.

#include <functional>
#include <memory>
#include <string_view>

#include "platform/dispatch/queue.h"
#include "platform/script/runtime.h"
#include "platform/uiruntime/dynamic.h"

namespace quorvi::uiruntime {

class NativeModule;

class Bridge {
 public:
  virtual ~Bridge() = default;

  // The script runtime when called on the JS thread while the runtime is up (for
  // example from a synchronous method, which runs there); nullptr otherwise. Modules
  // use it to define globals or create host objects.
  [[nodiscard]] virtual script::Runtime* scriptRuntime() const = 0;

  // Runs `work` on the JS thread later (dropped once the runtime shuts down).
  virtual void runOnJsThread(std::function<void(script::Runtime&)> work) = 0;

  // The JS thread's queue.
  [[nodiscard]] virtual std::shared_ptr<dispatch::Queue> jsQueue() const = 0;

  // The module the bundle sees under `name`, or nullptr.
  [[nodiscard]] virtual NativeModule* moduleNamed(std::string_view name) const = 0;

  // False once the runtime host has begun shutting down.
  [[nodiscard]] virtual bool isValid() const = 0;

  // Emits an event of module `moduleName` to the bundle; what
  // NativeModule::sendEvent() calls. See there for when events are dropped.
  virtual void emitEvent(std::string_view moduleName, std::string_view eventName,
                         Dynamic body) = 0;
};

}  // namespace quorvi::uiruntime
