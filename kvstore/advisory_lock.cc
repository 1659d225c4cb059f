#include "kvstore/advisory_lock.h"

#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include "kvstore/kv_log.h"

namespace quorvi::kvstore {
namespace {

int flockRetry(int fd, int operation) {
  int ret;
  do {
    ret = ::flock(fd, operation);
  } while (ret != 0 && errno == EINTR);
  return ret;
}

}  // namespace

bool AdvisoryLock::takeFileLock(LockKind kind) {
  bool releasedShared = false;
  if (kind == LockKind::kExclusive && sharedCount_ > 0) {
    // Upgrade: try without blocking first; otherwise give up the shared lock so
    // that two upgrading processes cannot wait on each other forever.
    if (flockRetry(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    int ret = flockRetry(fd_, LOCK_UN);
    if (ret != 0) {
      KV_LOG_ERROR("fail to try unlock first fd=%d, ret=%d, error:%s", fd_, ret, std::strerror(errno));
    } else {
      releasedShared = true;
    }
  }
  int ret = flockRetry(fd_, kind == LockKind::kShared ? LOCK_SH : LOCK_EX);
  if (ret != 0) {
    KV_LOG_ERROR("fail to lock fd=%d, ret=%d, error:%s", fd_, ret, std::strerror(errno));
    if (releasedShared) {
      int back = flockRetry(fd_, LOCK_SH);
      if (back != 0) {
        KV_LOG_ERROR("fail to recover shared-lock fd=%d, ret=%d, error:%s", fd_, back, std::strerror(errno));
      }
    }
    return false;
  }
  return true;
}

bool AdvisoryLock::lock(LockKind kind) {
  if (fd_ < 0) return false;
  if (kind == LockKind::kShared) {
    if (sharedCount_ > 0 || exclusiveCount_ > 0) {
      ++sharedCount_;
      return true;
    }
    if (!takeFileLock(kind)) return false;
    ++sharedCount_;
    return true;
  }
  if (exclusiveCount_ > 0) {
    ++exclusiveCount_;
    return true;
  }
  if (!takeFileLock(kind)) return false;
  ++exclusiveCount_;
  return true;
}

bool AdvisoryLock::unlock(LockKind kind) {
  if (fd_ < 0) return false;
  if (kind == LockKind::kShared) {
    if (sharedCount_ == 0) return false;
    if (sharedCount_ > 1 || exclusiveCount_ > 0) {
      --sharedCount_;
      return true;
    }
    int ret = flockRetry(fd_, LOCK_UN);
    if (ret != 0) {
      KV_LOG_ERROR("fail to unlock fd=%d, ret=%d, error:%s", fd_, ret, std::strerror(errno));
      return false;
    }
    --sharedCount_;
    return true;
  }
  if (exclusiveCount_ == 0) return false;
  if (exclusiveCount_ > 1) {
    --exclusiveCount_;
    return true;
  }
  int ret = flockRetry(fd_, sharedCount_ > 0 ? LOCK_SH : LOCK_UN);
  if (ret != 0) {
    KV_LOG_ERROR("fail to unlock fd=%d, ret=%d, error:%s", fd_, ret, std::strerror(errno));
    return false;
  }
  --exclusiveCount_;
  return true;
}

}  // namespace quorvi::kvstore
