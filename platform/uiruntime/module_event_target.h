#pragma once
// ModuleEventTarget: how work that may outlive a native module sends that
// module's events.
//
// A callback stored in an SDK or an entry in a process-wide observer list can
// run after the module it was made for has been invalidated or destroyed. Such
// work holds a shared ModuleEventTarget instead of the module: the module makes
// one for itself when it is constructed and clears it in invalidate() and in its
// destructor; a send after that is dropped instead of going through a dangling
// module.
//
// Thread-safety: every member may be called from any thread. clear() waits for
// a send in progress, so once it has returned no send reaches the module.

#include <mutex>
#include <string_view>

#include "platform/uiruntime/dynamic.h"
#include "platform/uiruntime/native_module.h"

namespace quorvi::uiruntime {

class ModuleEventTarget {
 public:
  // `module` must stay alive until clear() has returned.
  explicit ModuleEventTarget(NativeModule* module) : module_(module) {}
  ModuleEventTarget(const ModuleEventTarget&) = delete;
  ModuleEventTarget& operator=(const ModuleEventTarget&) = delete;

  // NativeModule::sendEvent on the module while it is live; false (and nothing
  // sent) once the target has been cleared.
  bool sendEvent(std::string_view eventName, Dynamic body = {}) {
    std::lock_guard lock(mutex_);
    if (module_ == nullptr) return false;
    module_->sendEvent(eventName, std::move(body));
    return true;
  }

  // Forgets the module; later sends are dropped.
  void clear() {
    std::lock_guard lock(mutex_);
    module_ = nullptr;
  }

 private:
  std::mutex mutex_;
  NativeModule* module_;  // guarded by mutex_
};

}  // namespace quorvi::uiruntime
