#pragma once
// Guarded<T>: one value and the mutex that guards it, for the process-wide
// settings the platform keeps (the shared SDK, the main bundle, the current
// container, the installed fatal handler, ...).
//
// Every access copies or replaces the whole value under the lock, so a reader
// never sees a half-written one; keep T cheap to copy (a shared_ptr, an
// optional of a small type, a std::function). A process-wide instance lives in
// a function-local static, so it is ready before first use:
//
//   Guarded<std::shared_ptr<Sdk>>& sharedSdk() {
//     static Guarded<std::shared_ptr<Sdk>> sdk;
//     return sdk;
//   }
//
// Thread-safety: every member may be called from any thread.

#include <mutex>
#include <utility>

namespace quorvi::sync {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // A copy of the value.
  [[nodiscard]] T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // Replaces the value.
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

  // Replaces the value and returns the one it held.
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    std::swap(value_, value);
    return value;
  }

  // Runs `use(value)` under the lock, for a read-modify-write; returns what it
  // returns. `use` must not call back into this object.
  template <class F>
  decltype(auto) with(F&& use) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(use)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};  // guarded by mutex_
};

}  // namespace quorvi::sync
