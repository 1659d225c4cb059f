// Mutex: a std::mutex that, where assertions are on, knows its owner.

#include "kvstore/mutex.h"

#include <cstdio>
#include <cstdlib>

// Whether the owner is checked: wherever assertions are on.
#if !defined(NDEBUG) || defined(_GLIBCXX_ASSERTIONS)
#define QUORVI_KV_CHECK_LOCKS 1
#else
#define QUORVI_KV_CHECK_LOCKS 0
#endif

namespace quorvi::kvstore {

namespace {
[[noreturn]] void lockFault(const void* mutex, const char* what) {
  std::fprintf(stderr, "kvstore mutex %p: %s\n", mutex, what);
  std::fflush(stderr);
  std::abort();
}
}  // namespace

bool Mutex::checksOwner() { return QUORVI_KV_CHECK_LOCKS != 0; }

void Mutex::lock() {
  if (QUORVI_KV_CHECK_LOCKS && owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    lockFault(this, "locked again by the thread that holds it (the mutex is not recursive)");
  }
  mutex_.lock();
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void Mutex::unlock() {
  if (QUORVI_KV_CHECK_LOCKS && owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    lockFault(this, "unlocked by a thread that does not hold it");
  }
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  mutex_.unlock();
}

void Mutex::assertHeld() const {
  if (QUORVI_KV_CHECK_LOCKS && owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    lockFault(this, "expected to be held by the calling thread, which does not hold it");
  }
}

}  // namespace quorvi::kvstore
