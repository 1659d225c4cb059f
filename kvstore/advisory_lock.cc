/*
 * Tracks nested shared and exclusive holds on one descriptor and calls the Env's flock only when
 * the effective state changes between unlocked, shared and exclusive. lock() and unlock() handle
 * nested holds with counters alone and route the real transitions to takeFileLock() or a direct
 * Env call. A count changes only after its Env call succeeds, so a failure leaves the counts as
 * they were.
 */
#include "kvstore/advisory_lock.h"

#include <cerrno>

#include "kvstore/kv_log.h"

namespace quorvi::kvstore {
namespace {

Status invalidDescriptor(const std::string& path) { return Status::IoError("flock", path, EBADF); }

}  // namespace

Status AdvisoryLock::takeFileLock(LockKind kind) {
  bool releasedShared = false;
  if (kind == LockKind::kExclusive && sharedCount_ > 0) {
    // Upgrade: try without blocking first; otherwise give up the shared lock so
    // that two upgrading processes cannot wait on each other forever.
    if (env_->lock(fd_, path_, LockRequest::kExclusiveNoWait).ok()) return Status::OK();
    const Status released = env_->lock(fd_, path_, LockRequest::kUnlock);
    if (!released.ok()) {
      KV_LOG_ERROR("%s (giving up the shared lock to upgrade)", released.message().c_str());
    } else {
      releasedShared = true;
    }
  }
  Status taken = env_->lock(fd_, path_, kind == LockKind::kShared ? LockRequest::kShared : LockRequest::kExclusive);
  if (!taken.ok()) {
    KV_LOG_ERROR("%s", taken.message().c_str());
    // Taking the shared lock back keeps the file in step with sharedCount_, which the failed
    // upgrade left unchanged.
    if (releasedShared) {
      const Status back = env_->lock(fd_, path_, LockRequest::kShared);
      if (!back.ok()) KV_LOG_ERROR("%s (taking the shared lock back)", back.message().c_str());
    }
    return taken;
  }
  return Status::OK();
}

Status AdvisoryLock::lock(LockKind kind) {
  if (fd_ < 0) return invalidDescriptor(path_);
  if (kind == LockKind::kShared) {
    // An existing exclusive hold already covers a shared one, so only the count changes.
    if (sharedCount_ > 0 || exclusiveCount_ > 0) {
      ++sharedCount_;
      return Status::OK();
    }
    Status taken = takeFileLock(kind);
    if (!taken.ok()) return taken;
    ++sharedCount_;
    return Status::OK();
  }
  if (exclusiveCount_ > 0) {
    ++exclusiveCount_;
    return Status::OK();
  }
  Status taken = takeFileLock(kind);
  if (!taken.ok()) return taken;
  ++exclusiveCount_;
  return Status::OK();
}

Status AdvisoryLock::unlock(LockKind kind) {
  if (fd_ < 0) return invalidDescriptor(path_);
  if (kind == LockKind::kShared) {
    if (sharedCount_ == 0) return Status::InvalidArgument("no shared hold of [" + path_ + "] to give back");
    if (sharedCount_ > 1 || exclusiveCount_ > 0) {
      --sharedCount_;
      return Status::OK();
    }
    Status released = env_->lock(fd_, path_, LockRequest::kUnlock);
    if (!released.ok()) {
      KV_LOG_ERROR("%s", released.message().c_str());
      return released;
    }
    --sharedCount_;
    return Status::OK();
  }
  if (exclusiveCount_ == 0) return Status::InvalidArgument("no exclusive hold of [" + path_ + "] to give back");
  if (exclusiveCount_ > 1) {
    --exclusiveCount_;
    return Status::OK();
  }
  // Example: with shared 2 and exclusive 1, this requests kShared, keeps both shared holds valid
  // and counts one downgrade.
  Status released = env_->lock(fd_, path_, sharedCount_ > 0 ? LockRequest::kShared : LockRequest::kUnlock);
  if (!released.ok()) {
    KV_LOG_ERROR("%s", released.message().c_str());
    return released;
  }
  --exclusiveCount_;
  if (sharedCount_ > 0) ++downgrades_;
  return Status::OK();
}

}  // namespace quorvi::kvstore
