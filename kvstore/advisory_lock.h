#pragma once
// AdvisoryLock: counted shared and exclusive holds of one whole-file flock on one
// descriptor, taken through an Env. Nested holds only change counters; the file
// system is called only on the transitions between unlocked, shared and
// exclusive. An exclusive request while shared holds exist upgrades the lock
// (trying without blocking first), and giving back the last exclusive hold
// while shared holds remain downgrades it. Neither conversion is atomic: flock
// drops the old lock before it takes the new one, so another process may take
// the file and write in between, and a holder must look at the files again
// after either (downgrades() tells it that one happened).
//
// At any moment the flock state is: exclusive if the exclusive count is above 0,
// else shared if the shared count is above 0, else unlocked.
//
// ProcessLock: a view of an AdvisoryLock fixed to one kind that does nothing when
// disabled (single-process stores never lock their meta file).
//
// Not thread-safe: callers hold the store mutex, which also guards the counts.

#include <cstdint>
#include <string>

#include "kvstore/env/env.h"
#include "kvstore/status.h"

namespace quorvi::kvstore {

enum class LockKind { kShared, kExclusive };

class AdvisoryLock {
 public:
  explicit AdvisoryLock(int fd = -1, Env* env = Env::posix(), std::string path = {})
      : fd_(fd), env_(env), path_(std::move(path)) {}
  AdvisoryLock(const AdvisoryLock&) = delete;
  AdvisoryLock& operator=(const AdvisoryLock&) = delete;

  // Blocks until granted. Fails on an invalid descriptor or a failed flock.
  [[nodiscard]] Status lock(LockKind kind);
  // Fails when the kind is not held or flock fails (counts then unchanged).
  Status unlock(LockKind kind);

  void setDescriptor(int fd) { fd_ = fd; }
  [[nodiscard]] int descriptor() const { return fd_; }
  [[nodiscard]] unsigned sharedCount() const { return sharedCount_; }
  [[nodiscard]] unsigned exclusiveCount() const { return exclusiveCount_; }
  // How many times an exclusive lock went back to shared so far.
  [[nodiscard]] std::uint64_t downgrades() const { return downgrades_; }

 private:
  Status takeFileLock(LockKind kind);

  int fd_;
  Env* const env_;
  const std::string path_;
  unsigned sharedCount_ = 0;
  unsigned exclusiveCount_ = 0;
  std::uint64_t downgrades_ = 0;
};

class ProcessLock {
 public:
  ProcessLock(AdvisoryLock& counter, LockKind kind, bool enabled)
      : counter_(counter), kind_(kind), enabled_(enabled) {}

  Status lock() { return enabled_ ? counter_.lock(kind_) : Status::OK(); }
  Status unlock() { return enabled_ ? counter_.unlock(kind_) : Status::OK(); }

 private:
  AdvisoryLock& counter_;
  const LockKind kind_;
  const bool enabled_;
};

// Holds a ProcessLock for a scope.
class ScopedProcessLock {
 public:
  explicit ScopedProcessLock(ProcessLock& lock) : lock_(lock), status_(lock.lock()) {}
  ~ScopedProcessLock() {
    if (status_.ok()) (void)lock_.unlock();
  }
  ScopedProcessLock(const ScopedProcessLock&) = delete;
  ScopedProcessLock& operator=(const ScopedProcessLock&) = delete;
  [[nodiscard]] bool held() const { return status_.ok(); }
  // Why the lock could not be taken (OK when held).
  [[nodiscard]] const Status& status() const { return status_; }

 private:
  ProcessLock& lock_;
  const Status status_;
};

}  // namespace quorvi::kvstore
