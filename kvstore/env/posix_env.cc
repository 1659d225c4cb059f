/*
 * Implements Env over the POSIX calls and Linux fallocate, along with two helpers shared by the
 * other envs: fileCallName gives each FileCall the name of its system call for error messages, and
 * folderOf gives the folder of a path. Each method makes its call, some retrying when a signal
 * interrupts them, and turns a failure into an IoError carrying the call name, the path and errno.
 * The extra read-only helpers build a private, writable view of a file (mapPrivate) and report
 * which of its pages have become the process's own (ownPages), read from the kernel page table.
 */
#include "kvstore/env/posix_env.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/posix/file_io.h"

namespace quorvi::kvstore {

const char* fileCallName(FileCall call) {
  switch (call) {
    case FileCall::kOpen: return "open";
    case FileCall::kClose: return "close";
    case FileCall::kRead: return "read";
    case FileCall::kWrite: return "write";
    case FileCall::kSize: return "fstat";
    case FileCall::kTruncate: return "truncate";
    case FileCall::kAllocate: return "fallocate";
    case FileCall::kSync: return "fdatasync";
    case FileCall::kMap: return "mmap";
    case FileCall::kUnmap: return "munmap";
    case FileCall::kMapSync: return "msync";
    case FileCall::kLock: return "flock";
    case FileCall::kRename: return "rename";
    case FileCall::kRemove: return "unlink";
    case FileCall::kFolderSync: return "fsync folder";
    // kCount is not a call; it and any value outside the enum fall through to the generic name.
    case FileCall::kCount: break;
  }
  return "file call";
}

std::string folderOf(const std::string& path) {
  // "db/log/0001" gives "db/log" and "db/" gives "db". "/wal" gives "/", because a slash at
  // position 0 keeps the root. "wal", with no slash, gives ".".
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash == 0 ? 1 : slash);
}

Env* Env::posix() {
  static PosixEnv* env = new PosixEnv();  // lives until the process ends
  return env;
}

namespace {

// errno is read at once, so this must be called right after the failing call; any call in between
// could change errno.
Status failure(FileCall call, const std::string& path) { return Status::IoError(fileCallName(call), path, errno); }

}  // namespace

Status PosixEnv::open(const std::string& path, bool create, int* fd) {
  // Always read-write and close-on-exec; a file created here gets owner-only read, write and
  // execute permission.
  const int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
  // Retried for as long as a signal interrupts the open.
  do {
    *fd = ::open(path.c_str(), flags, S_IRWXU);
  } while (*fd < 0 && errno == EINTR);
  if (*fd < 0) return failure(FileCall::kOpen, path);
  return Status::OK();
}

Status PosixEnv::openForReading(const std::string& path, int* fd) {
  do {
    *fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (*fd < 0 && errno == EINTR);
  if (*fd < 0) return failure(FileCall::kOpen, path);
  return Status::OK();
}

Status PosixEnv::close(int fd, const std::string& path) {
  // The descriptor is gone after close whatever it returns; EINTR is not retried.
  if (::close(fd) != 0 && errno != EINTR) return failure(FileCall::kClose, path);
  return Status::OK();
}

Status PosixEnv::readAt(int fd, const std::string& path, std::uint64_t offset, void* buffer, std::size_t length,
                        std::size_t* read) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::size_t done = 0;
  // Loops until length bytes are read or the file ends. Reaching the end is not an error, so *read
  // can be less than length: 100 bytes asked at offset 950 of a 1000-byte file give 50 and OK.
  while (done < length) {
    const ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *read = done;
      return failure(FileCall::kRead, path);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  *read = done;
  return Status::OK();
}

Status PosixEnv::writeAt(int fd, const std::string& path, std::uint64_t offset, const void* data,
                         std::size_t length) {
  const auto* in = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pwrite(fd, in + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A write that makes no progress is reported as ENOSPC instead of looping again.
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return failure(FileCall::kWrite, path);
    }
    done += static_cast<std::size_t>(n);
  }
  return Status::OK();
}

Status PosixEnv::size(int fd, const std::string& path, std::size_t* size) {
  struct stat st;  // filled by fstat, read only when it succeeded
  if (::fstat(fd, &st) != 0) return failure(FileCall::kSize, path);
  *size = static_cast<std::size_t>(st.st_size);
  return Status::OK();
}

Status PosixEnv::truncate(int fd, const std::string& path, std::size_t size) {
  int ret;
  do {
    ret = ::ftruncate(fd, static_cast<off_t>(size));
  } while (ret != 0 && errno == EINTR);
  if (ret != 0) return failure(FileCall::kTruncate, path);
  return Status::OK();
}

Status PosixEnv::allocate(int fd, const std::string& path, std::size_t offset, std::size_t length,
                          bool keepSize) {
  int ret;
  do {
    // With keepSize, FALLOC_FL_KEEP_SIZE reserves the space without changing the file's reported
    // size.
    ret = ::fallocate(fd, keepSize ? FALLOC_FL_KEEP_SIZE : 0, static_cast<off_t>(offset), static_cast<off_t>(length));
  } while (ret != 0 && errno == EINTR);
  if (ret != 0) {
    // File systems without fallocate give ENOSYS, which is reported as EOPNOTSUPP, so callers see
    // a single errno for an unsupported reservation.
    if (errno == ENOSYS) errno = EOPNOTSUPP;
    return failure(FileCall::kAllocate, path);
  }
  return Status::OK();
}

Status PosixEnv::syncData(int fd, const std::string& path) {
  int ret;
  do {
    ret = ::fdatasync(fd);
  } while (ret != 0 && errno == EINTR);
  if (ret != 0) return failure(FileCall::kSync, path);
  return Status::OK();
}

Status PosixEnv::map(int fd, const std::string& path, std::size_t length, void* hint, std::uint8_t** address) {
  // Maps from offset 0, shared and writable, so stores through the mapping reach the file.
  void* mapped = ::mmap(hint, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    *address = nullptr;
    return failure(FileCall::kMap, path);
  }
  *address = static_cast<std::uint8_t*>(mapped);
  return Status::OK();
}

Status PosixEnv::mapPrivate(int fd, const std::string& path, std::size_t fileLength, std::size_t length,
                            std::uint8_t** address) {
  *address = nullptr;
  // The whole range is first reserved as anonymous zeroed memory; the file's pages are then laid
  // over its start.
  void* reserved = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (reserved == MAP_FAILED) return failure(FileCall::kMap, path);
  const long pageLength = ::sysconf(_SC_PAGESIZE);
  // 4096 is used when sysconf cannot give the page size.
  const std::size_t page = pageLength > 0 ? static_cast<std::size_t>(pageLength) : 4096;
  // Whole pages of the file only: touching a page wholly past the file's end
  // would fault, and the anonymous zeros serve there.
  const std::size_t covered = std::min(length, (fileLength + page - 1) / page * page);
  if (fd >= 0 && covered > 0) {
    // MAP_FIXED replaces the start of the reservation in place, so the address handed back is the
    // reserved one.
    void* file = ::mmap(reserved, covered, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0);
    if (file == MAP_FAILED) {
      // errno is saved before munmap, which could change it.
      const int error = errno;
      ::munmap(reserved, length);
      return Status::IoError(fileCallName(FileCall::kMap), path, error);
    }
  }
  *address = static_cast<std::uint8_t*>(reserved);
  return Status::OK();
}

Status PosixEnv::ownPages(const std::uint8_t* address, std::size_t length, std::vector<bool>* own) {
  static const std::string kPageMap = "/proc/self/pagemap";
  const long pageLength = ::sysconf(_SC_PAGESIZE);
  const std::size_t page = pageLength > 0 ? static_cast<std::size_t>(pageLength) : 4096;
  // Pages are rounded up, so a partial last page still gets an entry.
  const std::size_t pages = (length + page - 1) / page;
  own->assign(pages, false);
  int fd = -1;
  if (Status opened = openForReading(kPageMap, &fd); !opened.ok()) return opened;
  // One u64 per page: bit 63 present, bit 62 swapped, bit 61 a page of a file
  // (or shared). A page written through a private file mapping is present and
  // no longer the file's; a swapped page is always the process's own.
  constexpr std::uint64_t kPresent = 1ull << 63;
  constexpr std::uint64_t kSwapped = 1ull << 62;
  constexpr std::uint64_t kFilePage = 1ull << 61;
  // At most 4096 entries (32 KiB) are read at a time.
  std::vector<std::uint64_t> entries(std::min<std::size_t>(pages, 4096));
  // The page index of an address is its entry number, and each entry takes 8 bytes: with 4096-byte
  // pages, address 0x10000 is page 16 and is read at offset 128.
  const std::uint64_t first = reinterpret_cast<std::uintptr_t>(address) / page;
  Status status;
  for (std::size_t done = 0; done < pages && status.ok();) {
    const std::size_t count = std::min(entries.size(), pages - done);
    std::size_t read = 0;
    status = readAt(fd, kPageMap, (first + done) * sizeof(std::uint64_t), entries.data(),
                    count * sizeof(std::uint64_t), &read);
    // A short read of the page table is reported as EIO.
    if (status.ok() && read != count * sizeof(std::uint64_t)) status = Status::IoError("read", kPageMap, EIO);
    for (std::size_t i = 0; status.ok() && i < count; ++i) {
      const std::uint64_t entry = entries[i];
      (*own)[done + i] = (entry & kSwapped) != 0 || ((entry & kPresent) != 0 && (entry & kFilePage) == 0);
    }
    done += count;
  }
  // The descriptor is closed even after a failed read, and the read error wins over the result of
  // close.
  const Status closed = close(fd, kPageMap);
  return status.ok() ? closed : status;
}

Status PosixEnv::unmap(std::uint8_t* address, std::size_t length, const std::string& path) {
  if (::munmap(address, length) != 0) return failure(FileCall::kUnmap, path);
  return Status::OK();
}

Status PosixEnv::syncMapping(std::uint8_t* address, std::size_t length, bool wait, const std::string& path) {
  // With wait, MS_SYNC returns only once the pages are written; MS_ASYNC only schedules the write.
  if (::msync(address, length, wait ? MS_SYNC : MS_ASYNC) != 0) return failure(FileCall::kMapSync, path);
  return Status::OK();
}

Status PosixEnv::lock(int fd, const std::string& path, LockRequest request) {
  int operation = LOCK_UN;
  switch (request) {
    case LockRequest::kShared: operation = LOCK_SH; break;
    case LockRequest::kExclusive: operation = LOCK_EX; break;
    // LOCK_NB makes a lock held elsewhere fail at once instead of blocking.
    case LockRequest::kExclusiveNoWait: operation = LOCK_EX | LOCK_NB; break;
    case LockRequest::kUnlock: operation = LOCK_UN; break;
  }
  int ret;
  do {
    ret = ::flock(fd, operation);
  } while (ret != 0 && errno == EINTR);
  if (ret != 0) return failure(FileCall::kLock, path);
  return Status::OK();
}

Status PosixEnv::rename(const std::string& from, const std::string& to) {
  // The reported path names both the source and the target.
  if (::rename(from.c_str(), to.c_str()) != 0) return failure(FileCall::kRename, from + "] to [" + to);
  return Status::OK();
}

Status PosixEnv::remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return failure(FileCall::kRemove, path);
  return Status::OK();
}

Status PosixEnv::syncFolder(const std::string& folder) {
  const posix::FolderSync sync = posix::syncFolder(folder);
  // The folder sync is done by posix::syncFolder, and the errno it gives back is what gets
  // reported.
  if (!sync.ok()) return Status::IoError(fileCallName(FileCall::kFolderSync), folder, sync.error);
  return Status::OK();
}

}  // namespace quorvi::kvstore
