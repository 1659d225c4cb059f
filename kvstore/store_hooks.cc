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
ContentChangedHook& changedHook() {
  static ContentChangedHook hook;
  return hook;
}

}  // namespace

void setErrorStrategyHook(ErrorStrategyHook hook) {
  std::lock_guard lock(hookMutex());
  strategyHook() = std::move(hook);
}

void setContentChangedHook(ContentChangedHook hook) {
  std::lock_guard lock(hookMutex());
  changedHook() = std::move(hook);
}

ErrorStrategy askErrorStrategy(std::string_view identifier, ContentErrorKind kind) {
  ErrorStrategyHook hook;
  {
    std::lock_guard lock(hookMutex());
    hook = strategyHook();
  }
  return hook ? hook(identifier, kind) : ErrorStrategy::kDiscard;
}

void notifyContentChanged(std::string_view identifier) {
  ContentChangedHook hook;
  {
    std::lock_guard lock(hookMutex());
    hook = changedHook();
  }
  if (hook) hook(identifier);
}

}  // namespace quorvi::kvstore
