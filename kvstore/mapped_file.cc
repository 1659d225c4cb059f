#include "kvstore/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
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

MappedFile::MappedFile(std::string path, std::size_t expectedCapacity) : path_(std::move(path)) {
  reload(expectedCapacity);
}

MappedFile::~MappedFile() { release(); }

bool MappedFile::open() {
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRWXU);
  if (fd_ < 0) {
    int err = errno;
    KV_LOG_ERROR("fail to open [%s], %d(%s)", path_.c_str(), err, std::strerror(err));
    return false;
  }
  KV_LOG_INFO("open fd[%p], %s", reinterpret_cast<void*>(static_cast<std::intptr_t>(fd_)), path_.c_str());
  return true;
}

void MappedFile::reload(std::size_t expectedCapacity) {
  if (valid()) {
    KV_LOG_WARNING("calling reloadFromFile while the cache [%s] is still valid", path_.c_str());
    release();
  }
  if (fd_ < 0 && !open()) {
    KV_LOG_ERROR("fail to open:%s, %s", path_.c_str(), std::strerror(errno));
    return;
  }
  // A lock of its own on this descriptor keeps two processes from sizing the
  // file at the same time; it is taken in every mode.
  AdvisoryLock sizing(fd_);
  bool shared = sizing.lock(LockKind::kShared);
  bool exclusive = false;
  size_ = sizeOnDisk();
  const std::size_t expected = roundToPages(expectedCapacity);
  const std::size_t page = pageSize();
  const auto needsSizing = [&] { return size_ < expected || size_ % page != 0; };
  if (needsSizing()) {
    exclusive = sizing.lock(LockKind::kExclusive);
    // Taking the exclusive kind from the shared one may let another process
    // size the file first: the size is read again, so that a file it grew
    // meanwhile is never cut back to the size seen before.
    size_ = sizeOnDisk();
  }
  if (needsSizing()) {
    const std::size_t grown = (size_ / page + 1) * page;
    if (!truncate(std::max(expected, grown))) release();
  } else if (!map()) {
    release();
  }
  // Nothing to set for file protection on this platform.
  if (exclusive) sizing.unlock(LockKind::kExclusive);
  if (shared) sizing.unlock(LockKind::kShared);
}

bool MappedFile::map() {
  void* address = ::mmap(previousAddress_, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (address == MAP_FAILED) {
    KV_LOG_ERROR("fail to mmap [%s], %s", path_.c_str(), std::strerror(errno));
    memory_ = nullptr;
    return false;
  }
  KV_LOG_INFO("mmap to address [%p], oldPtr [%p], [%s]", address, previousAddress_, path_.c_str());
  memory_ = static_cast<std::uint8_t*>(address);
  previousAddress_ = address;
  return true;
}

bool MappedFile::extend(std::size_t from, std::size_t to) {
  // Reserving the blocks lengthens the file to `to` at least, in one step that
  // never shortens it, whatever another process did to it since `from` was
  // read. The new bytes read as zeros, and a full disk shows here rather than
  // as a fault when the mapping is first written. Writing the zeros instead
  // would dirty every page and make the next flush write them out.
  for (;;) {
    if (::fallocate(fd_, 0, static_cast<off_t>(from), static_cast<off_t>(to - from)) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EOPNOTSUPP && errno != ENOSYS) {
      KV_LOG_ERROR("fail to allocate [%s] to size %zu, %s", path_.c_str(), to, std::strerror(errno));
      // A reservation that failed part-way may have lengthened the file.
      if (sizeOnDisk() > from && ::ftruncate(fd_, static_cast<off_t>(from)) != 0) {
        KV_LOG_ERROR("fail to truncate [%s] back to size %zu, %s", path_.c_str(), from, std::strerror(errno));
      }
      return false;
    }
    break;  // the file system cannot reserve: lengthen the file and write the zeros
  }
  if (sizeOnDisk() >= to) return true;
  if (::ftruncate(fd_, static_cast<off_t>(to)) != 0) {
    KV_LOG_ERROR("fail to truncate [%s] to size %zu, %s", path_.c_str(), to, std::strerror(errno));
    return false;
  }
  static const std::uint8_t zeros[4096] = {};
  for (std::size_t offset = from; offset < to;) {
    const std::size_t piece = std::min(to - offset, sizeof(zeros));
    const ssize_t n = ::pwrite(fd_, zeros, piece, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      KV_LOG_ERROR("fail to zero-fill [%s] to size %zu, %s", path_.c_str(), to,
                   n < 0 ? std::strerror(errno) : "short write");
      if (::ftruncate(fd_, static_cast<off_t>(from)) != 0) {
        KV_LOG_ERROR("fail to truncate [%s] back to size %zu, %s", path_.c_str(), from, std::strerror(errno));
      }
      return false;
    }
    offset += static_cast<std::size_t>(n);
  }
  return true;
}

bool MappedFile::truncate(std::size_t newSize) {
  if (fd_ < 0) return false;
  if (newSize == size_ && memory_ != nullptr) return true;
  const std::size_t oldSize = size_;
  const std::size_t page = pageSize();
  if (newSize < page || newSize % page != 0) newSize = (newSize / page + 1) * page;
  if (newSize > oldSize) {
    // A growth of this view. Another process may have lengthened the file
    // beyond it (and written there) since it was mapped: those bytes are not
    // ours to cut off or to zero.
    const std::size_t diskSize = sizeOnDisk();
    if (newSize > diskSize && !extend(diskSize, newSize)) {
      size_ = oldSize;
      return false;
    }
  } else if (::ftruncate(fd_, static_cast<off_t>(newSize)) != 0) {
    // A shrink, asked for under the store's exclusive lock.
    KV_LOG_ERROR("fail to truncate [%s] to size %zu, %s", path_.c_str(), newSize, std::strerror(errno));
    return false;
  }
  size_ = newSize;
  if (memory_ != nullptr) {
    if (::munmap(memory_, oldSize) != 0) {
      KV_LOG_ERROR("fail to munmap [%s], %s", path_.c_str(), std::strerror(errno));
    }
    memory_ = nullptr;
  }
  if (!map()) {
    release();
    return false;
  }
  return true;
}

bool MappedFile::flush(bool wait) {
  if (memory_ == nullptr) return false;
  if (::msync(memory_, size_, wait ? MS_SYNC : MS_ASYNC) != 0) {
    KV_LOG_ERROR("fail to msync [%s], %s", path_.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

void MappedFile::release() {
  if (memory_ != nullptr) {
    if (::munmap(memory_, size_) != 0) {
      KV_LOG_ERROR("fail to munmap [%s], %s", path_.c_str(), std::strerror(errno));
    }
    memory_ = nullptr;
  }
  if (fd_ >= 0) {
    KV_LOG_INFO("closing fd[%p], %s", reinterpret_cast<void*>(static_cast<std::intptr_t>(fd_)), path_.c_str());
    if (::close(fd_) != 0) {
      int err = errno;
      KV_LOG_ERROR("fail to close [%s], %d(%s)", path_.c_str(), err, std::strerror(err));
    }
    fd_ = -1;
  }
  size_ = 0;
}

std::size_t MappedFile::sizeOnDisk() const {
  if (fd_ < 0) return 0;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return 0;
  return static_cast<std::size_t>(st.st_size);
}

}  // namespace quorvi::kvstore
