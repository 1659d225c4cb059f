/*
 * Keeps one process-wide error-strategy hook behind its own mutex: registering replaces it, and
 * asking copies it under the lock, then calls the copy, answering kDiscard when none is
 * registered.
 */
#include "kvstore/store_hooks.h"

#include <mutex>

namespace quorvi::kvstore {
namespace {

std::mutex& hookMutex() {
  static std::mutex mutex;
  return mutex;
}
ErrorStrategyHook& strategyHook() {
  static ErrorStrategyHook hook;
  return hook;
}

}  // namespace

void setErrorStrategyHook(ErrorStrategyHook hook) {
  std::lock_guard lock(hookMutex());
  strategyHook() = std::move(hook);
}

ErrorStrategy askErrorStrategy(std::string_view identifier, ContentErrorKind kind) {
  ErrorStrategyHook hook;
  {
    std::lock_guard lock(hookMutex());
    // The copy lets the hook run without hookMutex held, so a hook that registers another hook
    // does not deadlock on this non-recursive mutex.
    hook = strategyHook();
  }
  return hook ? hook(identifier, kind) : ErrorStrategy::kDiscard;
}

}  // namespace quorvi::kvstore
