#pragma once
// AdvisoryLock: counted shared and exclusive holds of one whole-file flock on one
// descriptor. Nested holds only change counters; the file system is called only on
// the transitions between unlocked, shared and exclusive. An exclusive request
// while shared holds exist upgrades the lock (trying without blocking first), and
// giving back the last exclusive hold while shared holds remain downgrades it.
//
// At any moment the flock state is: exclusive if the exclusive count is above 0,
// else shared if the shared count is above 0, else unlocked.
//
// ProcessLock: a view of an AdvisoryLock fixed to one kind that does nothing when
// disabled (single-process stores never lock their meta file).
//
// Not thread-safe: callers hold the store mutex, which also guards the counts.

#include <cstdint>

namespace quorvi::kvstore {

enum class LockKind { kShared, kExclusive };

class AdvisoryLock {
 public:
  explicit AdvisoryLock(int fd = -1) : fd_(fd) {}
  AdvisoryLock(const AdvisoryLock&) = delete;
  AdvisoryLock& operator=(const AdvisoryLock&) = delete;

  // Blocks until granted. Fails on an invalid descriptor or a failed flock.
  [[nodiscard]] bool lock(LockKind kind);
  // Fails when the kind is not held or flock fails (counts then unchanged).
  bool unlock(LockKind kind);

  void setDescriptor(int fd) { fd_ = fd; }
  [[nodiscard]] int descriptor() const { return fd_; }
  [[nodiscard]] unsigned sharedCount() const { return sharedCount_; }
  [[nodiscard]] unsigned exclusiveCount() const { return exclusiveCount_; }

 private:
  bool takeFileLock(LockKind kind);

  int fd_;
  unsigned sharedCount_ = 0;
  unsigned exclusiveCount_ = 0;
};

class ProcessLock {
 public:
  ProcessLock(AdvisoryLock& counter, LockKind kind, bool enabled)
      : counter_(counter), kind_(kind), enabled_(enabled) {}

  bool lock() { return enabled_ ? counter_.lock(kind_) : true; }
  bool unlock() { return enabled_ ? counter_.unlock(kind_) : true; }
  [[nodiscard]] bool enabled() const { return enabled_; }

 private:
  AdvisoryLock& counter_;
  const LockKind kind_;
  const bool enabled_;
};

// Holds a ProcessLock for a scope.
class ScopedProcessLock {
 public:
  explicit ScopedProcessLock(ProcessLock& lock) : lock_(lock), held_(lock.lock()) {}
  ~ScopedProcessLock() {
    if (held_) lock_.unlock();
  }
  ScopedProcessLock(const ScopedProcessLock&) = delete;
  ScopedProcessLock& operator=(const ScopedProcessLock&) = delete;
  [[nodiscard]] bool held() const { return held_; }

 private:
  ProcessLock& lock_;
  const bool held_;
};

}  // namespace quorvi::kvstore
