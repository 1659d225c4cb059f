#pragma once
// Mutex and MutexLock: the exclusive lock of a store (StoreInstance) and of the
// store registry, as a capability that clang's thread-safety analysis follows.
//
// Members that need the lock carry ABSL_GUARDED_BY(mutex_), functions that
// expect it held ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_), and functions that take
// it ABSL_LOCKS_EXCLUDED(mutex_); clang++ -Wthread-safety then reports every
// access without the lock at compile time (the check `kvstore_thread_safety`
// runs it over the store's sources). GCC, which builds the project, expands the
// macros to nothing.
//
// The mutex is recursive: a thread that holds it may lock it again (the store's
// own operations never do, but outside code run under it, such as the error
// strategy hook, may call back into the same store); it is released when every
// lock has been matched by an unlock. The mutex records its owner and depth
// for that. Where assertions are on (a build without NDEBUG, or with the
// standard library's assertions, as the ci preset has) it also checks them: an
// unlock by a thread that does not hold it aborts with a message, and
// assertHeld() aborts when the calling thread does not hold the mutex.
//
// The analysis sees each lock as a plain exclusive hold, so a function that
// locks a Mutex its caller is known to hold is reported: nesting is for calls
// the analysis cannot see (hooks, callbacks), not for the store's own code.
//
// Thread-safety: lock, unlock and assertHeld may be called from any thread;
// unlock only by the thread that holds the mutex.

#include <atomic>
#include <mutex>
#include <thread>

#include "absl/base/thread_annotations.h"

// Whether the owner is checked: wherever assertions are on.
#if !defined(NDEBUG) || defined(_GLIBCXX_ASSERTIONS)
#define QUORVI_KV_CHECK_LOCKS 1
#else
#define QUORVI_KV_CHECK_LOCKS 0
#endif

namespace quorvi::kvstore {

class ABSL_LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Blocks until the calling thread holds the mutex; a thread that holds it
  // already holds it one level deeper.
  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION();
  // Takes the mutex when no other thread holds it (nesting like lock) and
  // says whether it did.
  bool tryLock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true);
  // Undoes one lock of the calling thread; the last one releases the mutex.
  void unlock() ABSL_UNLOCK_FUNCTION();
  // Aborts (where checked) unless the calling thread holds the mutex; tells
  // the analysis that it is held from here on. For entry points the
  // annotations do not reach: callbacks and lambdas run under the lock.
  void assertHeld() const ABSL_ASSERT_EXCLUSIVE_LOCK();

  // Whether this build checks the owner (the aborts above).
  [[nodiscard]] static constexpr bool checksOwner() { return QUORVI_KV_CHECK_LOCKS != 0; }

 private:
  // Reports a broken rule of the mutex on stderr and aborts.
  [[noreturn]] void fault(const char* what) const;

  std::mutex mutex_;
  // The thread that holds the mutex; a default id while nobody does. Only the
  // holder stores its own id here, so a thread that reads its own id holds it.
  std::atomic<std::thread::id> owner_{};
  // How many locks of the holder are not yet undone; used only by the holder.
  unsigned depth_ = 0;
};

// Inline: a store takes its mutex once per operation.
inline void Mutex::lock() {
  const std::thread::id self = std::this_thread::get_id();
  if (owner_.load(std::memory_order_relaxed) == self) {
    ++depth_;
    return;
  }
  mutex_.lock();
  owner_.store(self, std::memory_order_relaxed);
  depth_ = 1;
}

inline bool Mutex::tryLock() {
  const std::thread::id self = std::this_thread::get_id();
  if (owner_.load(std::memory_order_relaxed) == self) {
    ++depth_;
    return true;
  }
  if (!mutex_.try_lock()) return false;
  owner_.store(self, std::memory_order_relaxed);
  depth_ = 1;
  return true;
}

inline void Mutex::unlock() {
  if (QUORVI_KV_CHECK_LOCKS && owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    fault("unlocked by a thread that does not hold it");
  }
  if (--depth_ != 0) return;
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  mutex_.unlock();
}

inline void Mutex::assertHeld() const {
  if (QUORVI_KV_CHECK_LOCKS && owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    fault("expected to be held by the calling thread, which does not hold it");
  }
}

// Holds a Mutex from its construction to the end of its scope.
class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ABSL_EXCLUSIVE_LOCK_FUNCTION(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() ABSL_UNLOCK_FUNCTION() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace quorvi::kvstore
