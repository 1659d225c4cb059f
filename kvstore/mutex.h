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
// The mutex is not recursive: a thread that locks a Mutex it already holds is
// a fault in the caller. Where assertions are on (a build without NDEBUG, or
// with the standard library's assertions, as the ci preset has) the mutex
// checks its owner: a second lock by the holder aborts with a message instead
// of deadlocking, an unlock by another thread aborts, and assertHeld() aborts
// when the calling thread does not hold the mutex. Elsewhere the owner is
// still recorded (two relaxed stores per hold) but nothing is checked.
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

  // Blocks until the calling thread holds the mutex. Aborts (where checked)
  // when it holds it already.
  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION();
  // Releases the mutex the calling thread holds.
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
  // The thread that holds the mutex; a default id while nobody does.
  std::atomic<std::thread::id> owner_{};
};

// Inline: a store takes its mutex once per operation.
inline void Mutex::lock() {
  if (QUORVI_KV_CHECK_LOCKS && owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    fault("locked again by the thread that holds it (the mutex is not recursive)");
  }
  mutex_.lock();
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

inline void Mutex::unlock() {
  if (QUORVI_KV_CHECK_LOCKS && owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    fault("unlocked by a thread that does not hold it");
  }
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
