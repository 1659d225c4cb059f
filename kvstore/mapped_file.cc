#include "kvstore/mapped_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "kvstore/advisory_lock.h"
#include "kvstore/kv_log.h"

namespace quorvi::kvstore {

std::size_t pageSize() {
  static const std::size_t size = [] {
    long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
  }();
  return size;
}

std::size_t roundToPages(std::size_t capacity) {
  const std::size_t page = pageSize();
  if (capacity == 0) return page;
  return (capacity + page - 1) / page * page;
}

MappedFile::MappedFile(std::string path, std::size_t expectedCapacity, Env* env)
    : env_(env), path_(std::move(path)) {
  (void)reload(expectedCapacity);
}

MappedFile::~MappedFile() { release(); }

Status MappedFile::open() {
  Status opened = env_->open(path_, true, &fd_);
  if (!opened.ok()) {
    fd_ = -1;
    KV_LOG_ERROR("%s", opened.message().c_str());
    return opened;
  }
  KV_LOG_INFO("open fd[%p], %s", reinterpret_cast<void*>(static_cast<std::intptr_t>(fd_)), path_.c_str());
  return Status::OK();
}

Status MappedFile::reload(std::size_t expectedCapacity) {
  if (valid()) {
    KV_LOG_WARNING("calling reloadFromFile while the cache [%s] is still valid", path_.c_str());
    release();
  }
  if (fd_ < 0) {
    openStatus_ = open();
    if (!openStatus_.ok()) return openStatus_;
  }
  openStatus_ = sizeAndMap(expectedCapacity);
  // The descriptor is closed only once its sizing lock is given back.
  if (!openStatus_.ok()) release();
  return openStatus_;
}

Status MappedFile::sizeAndMap(std::size_t expectedCapacity) {
  // A lock of its own on this descriptor keeps two processes from sizing the
  // file at the same time; it is taken in every mode.
  AdvisoryLock sizing(fd_, env_, path_);
  Status status = sizing.lock(LockKind::kShared);
  if (!status.ok()) return status;
  const std::size_t expected = roundToPages(expectedCapacity);
  const std::size_t page = pageSize();
  std::size_t onDisk = 0;
  status = env_->size(fd_, path_, &onDisk);
  const auto needsSizing = [&] { return onDisk < expected || onDisk % page != 0; };
  bool exclusive = false;
  if (status.ok() && needsSizing()) {
    status = sizing.lock(LockKind::kExclusive);
    exclusive = status.ok();
    // Taking the exclusive kind from the shared one may let another process
    // size the file first: the size is read again, so that a file it grew
    // meanwhile is never cut back to the size seen before.
    if (status.ok()) status = env_->size(fd_, path_, &onDisk);
  }
  if (status.ok() && onDisk > 0) {
    // Every byte gets its blocks now: writing through the mapping into a hole
    // of a sparse file faults once the disk is full. Over a file that has all
    // its blocks this changes nothing.
    status = env_->allocate(fd_, path_, 0, onDisk, true);
    if (status.errorNumber() == EOPNOTSUPP) status = Status::OK();
    if (!status.ok()) KV_LOG_ERROR("%s", status.message().c_str());
  }
  if (status.ok()) {
    size_ = onDisk;
    if (onDisk == 0) folderFlushDue_ = true;
    if (needsSizing()) {
      const std::size_t grown = (onDisk / page + 1) * page;
      status = truncate(std::max(expected, grown));
    } else {
      {
        status = env_->map(fd_, path_, size_, previousAddress_, &memory_);
        if (!status.ok()) KV_LOG_ERROR("%s", status.message().c_str());
        if (status.ok()) previousAddress_ = memory_;
      }
    }
  }
  if (exclusive) (void)sizing.unlock(LockKind::kExclusive);
  (void)sizing.unlock(LockKind::kShared);
  return status;
}

Status MappedFile::extend(std::size_t from, std::size_t to) {
  // Reserving the blocks lengthens the file to `to` at least, in one step that
  // never shortens it, whatever another process did to it since `from` was
  // read. The new bytes read as zeros, and a full disk shows here rather than
  // as a fault when the mapping is first written. Writing the zeros instead
  // would dirty every page and make the next flush write them out.
  Status reserved = env_->allocate(fd_, path_, from, to - from, false);
  if (reserved.ok()) return reserved;
  if (reserved.errorNumber() != EOPNOTSUPP) {
    KV_LOG_ERROR("fail to truncate [%s] to size %zu, %s", path_.c_str(), to, std::strerror(reserved.errorNumber()));
    // A reservation that failed part-way may have lengthened the file.
    if (sizeOnDisk() > from) {
      const Status back = env_->truncate(fd_, path_, from);
      if (!back.ok()) KV_LOG_ERROR("%s (back to size %zu)", back.message().c_str(), from);
    }
    return reserved;
  }
  // The file system cannot reserve: lengthen the file and write the zeros.
  if (sizeOnDisk() >= to) return Status::OK();
  Status status = env_->truncate(fd_, path_, to);
  if (!status.ok()) {
    KV_LOG_ERROR("fail to truncate [%s] to size %zu, %s", path_.c_str(), to, std::strerror(status.errorNumber()));
    return status;
  }
  static const std::uint8_t zeros[4096] = {};
  for (std::size_t offset = from; offset < to;) {
    const std::size_t piece = std::min(to - offset, sizeof(zeros));
    status = env_->writeAt(fd_, path_, offset, zeros, piece);
    if (!status.ok()) {
      KV_LOG_ERROR("fail to zeroFile [%s] to size %zu, %s", path_.c_str(), to, std::strerror(status.errorNumber()));
      const Status back = env_->truncate(fd_, path_, from);
      if (!back.ok()) KV_LOG_ERROR("%s (back to size %zu)", back.message().c_str(), from);
      return status;
    }
    offset += piece;
  }
  return Status::OK();
}

Status MappedFile::truncate(std::size_t newSize) {
  if (fd_ < 0) return Status::IoError("truncate", path_, EBADF);
  const std::size_t page = pageSize();
  if (newSize < page || newSize % page != 0) newSize = (newSize / page + 1) * page;
  if (newSize == size_ && memory_ != nullptr) return Status::OK();
  const std::size_t oldSize = size_;
  std::uint8_t* const oldMemory = memory_;
  std::uint8_t* fresh = nullptr;
  if (newSize > oldSize || oldMemory == nullptr) {
    // A growth of this view. Another process may have lengthened the file
    // beyond it (and written there) since it was mapped: those bytes are not
    // ours to cut off or to zero.
    std::size_t diskSize = 0;
    Status status = env_->size(fd_, path_, &diskSize);
    if (status.ok() && newSize > diskSize) status = extend(diskSize, newSize);
    if (status.ok()) status = env_->map(fd_, path_, newSize, nullptr, &fresh);
    if (!status.ok()) {
      KV_LOG_ERROR("%s", status.message().c_str());
      return status;
    }
  } else {
    // A shrink, asked for under the store's exclusive lock. The shorter view
    // is mapped before the file is cut, so that a failure leaves the old view
    // whole over a file as long as it.
    Status status = env_->map(fd_, path_, newSize, nullptr, &fresh);
    if (status.ok()) {
      status = env_->truncate(fd_, path_, newSize);
      if (!status.ok()) {
        const Status undone = env_->unmap(fresh, newSize, path_);
        if (!undone.ok()) KV_LOG_ERROR("%s", undone.message().c_str());
      }
    }
    if (!status.ok()) {
      KV_LOG_ERROR("fail to truncate [%s] to size %zu, %s", path_.c_str(), newSize,
                   std::strerror(status.errorNumber()));
      return status;
    }
  }
  if (oldMemory != nullptr) {
    const Status unmapped = env_->unmap(oldMemory, oldSize, path_);
    if (!unmapped.ok()) KV_LOG_ERROR("%s", unmapped.message().c_str());
  }
  KV_LOG_INFO("mmap to address [%p], oldPtr [%p], [%s]", static_cast<void*>(fresh), static_cast<void*>(oldMemory),
              path_.c_str());
  memory_ = fresh;
  previousAddress_ = fresh;
  size_ = newSize;
  return Status::OK();
}

Status MappedFile::flush(bool wait) {
  if (memory_ == nullptr) return Status::IoError("msync", path_, EBADF);
  Status status = env_->syncMapping(memory_, size_, wait, path_);
  if (status.ok() && wait && folderFlushDue_) {
    status = env_->syncFolder(folderOf(path_));
    if (status.ok()) folderFlushDue_ = false;
  }
  if (!status.ok()) KV_LOG_ERROR("%s", status.message().c_str());
  return status;
}

void MappedFile::release() {
  if (memory_ != nullptr) {
    const Status unmapped = env_->unmap(memory_, size_, path_);
    if (!unmapped.ok()) KV_LOG_ERROR("%s", unmapped.message().c_str());
    memory_ = nullptr;
  }
  if (fd_ >= 0) {
    KV_LOG_INFO("closing fd[%p], %s", reinterpret_cast<void*>(static_cast<std::intptr_t>(fd_)), path_.c_str());
    const Status closed = env_->close(fd_, path_);
    if (!closed.ok()) KV_LOG_ERROR("%s", closed.message().c_str());
    fd_ = -1;
  }
  size_ = 0;
}

std::size_t MappedFile::sizeOnDisk() const {
  if (fd_ < 0) return 0;
  std::size_t size = 0;
  if (!env_->size(fd_, path_, &size).ok()) return 0;
  return size;
}

}  // namespace quorvi::kvstore
