/*
 * Gives a store a writable view of its files while never changing them on disk. Real files are
 * only opened read-only, and every change goes into files_, which maps a path to an in-memory copy
 * of its bytes or to a mark that the path was removed here. Once a path has bytes, reads, sizes
 * and maps are served from them; otherwise the real file is used. Mappings are private and
 * copy-on-write and are recorded in mappings_. Whatever was written through them is copied into
 * the path's bytes before any later read, write, truncate or map of that path, and at unmap.
 * Flushes and syncs do nothing.
 */
#include "kvstore/env/read_only_env.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <unistd.h>

namespace quorvi::kvstore {
namespace {

// Files made here have no real file behind them; a descriptor of the null
// device stands for them, so that they can be closed and locked like others.
constexpr const char* kStandIn = "/dev/null";

}  // namespace

Status ReadOnlyEnv::privateBytes(int fd, const std::string& path, std::string** bytes) {
  // files_[path] makes an empty entry if none exists. The first call reads the whole file through
  // fd in 64 KiB chunks; later calls hand back the same string, so once a copy exists it is never
  // read from disk again.
  Private& file = files_[path];
  if (!file.bytes) {
    std::string content;
    char buffer[1 << 16];
    for (;;) {
      std::size_t n = 0;
      Status read = posix_.readAt(fd, path, content.size(), buffer, sizeof buffer, &n);
      // On a read error no bytes are stored, so the next call reads the file again.
      if (!read.ok()) return read;
      if (n == 0) break;
      content.append(buffer, n);
    }
    file.bytes = std::move(content);
  }
  *bytes = &*file.bytes;
  return Status::OK();
}

Status ReadOnlyEnv::mappingWritten(std::uint8_t* address, const Mapping& mapping, bool* written) {
  *written = false;
  const long pageLength = ::sysconf(_SC_PAGESIZE);
  const std::size_t page = pageLength > 0 ? static_cast<std::size_t>(pageLength) : 4096;
  // The mapping's length is rounded up to whole pages.
  const std::size_t pages = (mapping.length + page - 1) / page;
  // Only pages that are the process's own can differ from what backs the
  // mapping; when the page table cannot be read, every page is compared.
  std::vector<bool> own;
  if (!posix_.ownPages(address, mapping.length, &own).ok()) own.assign(pages, true);
  const auto it = files_.find(mapping.path);
  // Pages are compared with the path's private bytes when it has them, and otherwise with the real
  // file, read through the mapping's descriptor.
  const std::string* bytes = it != files_.end() && it->second.bytes ? &*it->second.bytes : nullptr;
  std::vector<std::uint8_t> expected(page);
  for (std::size_t i = 0; i < pages; ++i) {
    if (!own[i]) continue;
    const std::size_t offset = i * page;
    // The last page may be partial: a 5000-byte mapping with 4096-byte pages compares 4096 bytes,
    // then 904.
    const std::size_t length = std::min(page, mapping.length - offset);
    std::size_t have = 0;
    if (bytes != nullptr) {
      // Bytes shorter than the page give a have smaller than length, and a have of 0 once offset
      // is past their end.
      have = offset < bytes->size() ? std::min(length, bytes->size() - offset) : 0;
      std::memcpy(expected.data(), bytes->data() + offset, have);
    } else if (Status read = posix_.readAt(mapping.fd, mapping.path, offset, expected.data(), length, &have);
               !read.ok()) {
      return read;
    }
    // Past the end of what backs it, the mapping holds zeros.
    std::memset(expected.data() + have, 0, length - have);
    // The first page that differs settles the answer; the pages after it are not compared.
    if (std::memcmp(address + offset, expected.data(), length) != 0) {
      *written = true;
      return Status::OK();
    }
  }
  return Status::OK();
}

Status ReadOnlyEnv::keepIfWritten(std::uint8_t* address, const Mapping& mapping) {
  bool written = true;
  // A mapping that cannot be compared is taken as written: a copy too many
  // costs memory, a copy too few would lose what the store wrote.
  if (Status compared = mappingWritten(address, mapping, &written); !compared.ok()) written = true;
  if (!written) return Status::OK();
  std::string* bytes = nullptr;
  if (Status taken = privateBytes(mapping.fd, mapping.path, &bytes); !taken.ok()) return taken;
  // The copy grows with zeros to the mapping's length but is never shortened. A 3000-byte copy
  // under an 8192-byte mapping becomes 8192 bytes; a 10000-byte copy keeps its last 1808 bytes.
  if (bytes->size() < mapping.length) bytes->resize(mapping.length, '\0');
  std::memcpy(bytes->data(), address, mapping.length);
  return Status::OK();
}

Status ReadOnlyEnv::keepMapped(int fd, const std::string& path) {
  // Every mapping of the path is compared with what backs it before any is
  // taken in, so that one taken in first does not make an unwritten one look
  // written.
  std::vector<std::pair<std::uint8_t*, const Mapping*>> written;
  // Mappings stay recorded after being taken in, so every later call compares them again against
  // the updated bytes.
  for (const auto& [address, mapping] : mappings_) {
    if (mapping.path != path) continue;
    bool changed = true;
    if (Status compared = mappingWritten(address, mapping, &changed); !compared.ok()) changed = true;
    if (changed) written.emplace_back(address, &mapping);
  }
  for (const auto& [address, mapping] : written) {
    std::string* bytes = nullptr;
    if (Status taken = privateBytes(mapping->fd, path, &bytes); !taken.ok()) return taken;
    if (bytes->size() < mapping->length) bytes->resize(mapping->length, '\0');
    std::memcpy(bytes->data(), address, mapping->length);
  }
  (void)fd;
  return Status::OK();
}

Status ReadOnlyEnv::open(const std::string& path, bool create, int* fd) {
  const MutexLock lock(mutex_);
  auto it = files_.find(path);
  // A path removed here counts as absent even when the real file still exists.
  const bool removedHere = it != files_.end() && it->second.removed;
  if (!removedHere) {
    Status opened = posix_.openForReading(path, fd);
    // Errors other than ENOENT are returned as they are.
    if (opened.ok() || opened.errorNumber() != ENOENT) return opened;
    if (it != files_.end() && it->second.bytes) return posix_.openForReading(kStandIn, fd);
  }
  // Without create, a missing or removed path gives ENOENT.
  if (!create) return Status::IoError("open", path, ENOENT);
  Private& file = files_[path];
  file.removed = false;
  // Creating, even over a path removed here, starts from empty bytes, so a recreated file does not
  // bring back its old content.
  file.bytes = std::string();
  return posix_.openForReading(kStandIn, fd);
}

Status ReadOnlyEnv::close(int fd, const std::string& path) { return posix_.close(fd, path); }

Status ReadOnlyEnv::readAt(int fd, const std::string& path, std::uint64_t offset, void* buffer, std::size_t length,
                           std::size_t* read) {
  const MutexLock lock(mutex_);
  // Mappings of the path are taken in first, so the read sees what was written through them.
  if (Status kept = keepMapped(fd, path); !kept.ok()) return kept;
  auto it = files_.find(path);
  if (it == files_.end() || !it->second.bytes) return posix_.readAt(fd, path, offset, buffer, length, read);
  const std::string& bytes = *it->second.bytes;
  // Offsets past the end read nothing: with 10 bytes held, offset 8 and length 5 read 2 bytes, and
  // offset 12 reads 0.
  const std::size_t from = std::min<std::uint64_t>(offset, bytes.size());
  *read = std::min(length, bytes.size() - from);
  std::memcpy(buffer, bytes.data() + from, *read);
  return Status::OK();
}

Status ReadOnlyEnv::writeAt(int fd, const std::string& path, std::uint64_t offset, const void* data,
                            std::size_t length) {
  const MutexLock lock(mutex_);
  if (Status kept = keepMapped(fd, path); !kept.ok()) return kept;
  std::string* bytes = nullptr;
  // The first write loads the whole file into bytes; after that, the real file is no longer read
  // for this path.
  if (Status taken = privateBytes(fd, path, &bytes); !taken.ok()) return taken;
  // Writing past the end fills the gap with zeros: 4 bytes held and 2 written at offset 6 give 8
  // bytes, with bytes 4 and 5 zero.
  if (bytes->size() < offset + length) bytes->resize(offset + length, '\0');
  std::memcpy(bytes->data() + offset, data, length);
  return Status::OK();
}

Status ReadOnlyEnv::size(int fd, const std::string& path, std::size_t* size) {
  const MutexLock lock(mutex_);
  auto it = files_.find(path);
  if (it != files_.end() && it->second.bytes) {
    *size = it->second.bytes->size();
    return Status::OK();
  }
  return posix_.size(fd, path, size);
}

Status ReadOnlyEnv::truncate(int fd, const std::string& path, std::size_t size) {
  const MutexLock lock(mutex_);
  if (Status kept = keepMapped(fd, path); !kept.ok()) return kept;
  std::string* bytes = nullptr;
  if (Status taken = privateBytes(fd, path, &bytes); !taken.ok()) return taken;
  // Shrinks the copy, or grows it with zeros.
  bytes->resize(size, '\0');
  return Status::OK();
}

Status ReadOnlyEnv::allocate(int fd, const std::string& path, std::size_t offset, std::size_t length,
                             bool keepSize) {
  // Reserving space without changing the size has nothing to do on an in-memory copy.
  if (keepSize) return Status::OK();
  std::size_t now = 0;
  if (Status sized = size(fd, path, &now); !sized.ok()) return sized;
  // Only growth matters: with 100 bytes, offset 50 and length 30 change nothing, while offset 90
  // and length 30 grow the copy to 120 through truncate. The lock is taken inside size and
  // truncate.
  if (offset + length <= now) return Status::OK();
  return truncate(fd, path, offset + length);
}

// Nothing reaches the disk, so there is nothing to flush.
Status ReadOnlyEnv::syncData(int, const std::string&) { return Status::OK(); }

Status ReadOnlyEnv::map(int fd, const std::string& path, std::size_t length, void*, std::uint8_t** address) {
  const MutexLock lock(mutex_);
  if (Status kept = keepMapped(fd, path); !kept.ok()) return kept;
  auto it = files_.find(path);
  if (it != files_.end() && it->second.bytes) {
    // A file changed here: its private bytes, copied into private memory.
    const std::string& bytes = *it->second.bytes;
    // An anonymous mapping of length zeros receives the first min(length, size) bytes of the copy.
    Status mapped = posix_.mapPrivate(-1, path, 0, length, address);
    if (!mapped.ok()) return mapped;
    std::memcpy(*address, bytes.data(), std::min(length, bytes.size()));
  } else {
    // The file as it is, copy-on-write.
    std::size_t fileLength = 0;
    if (Status sized = posix_.size(fd, path, &fileLength); !sized.ok()) return sized;
    // The file's current size limits the file pages mapped; the rest of length stays zeros.
    Status mapped = posix_.mapPrivate(fd, path, fileLength, length, address);
    if (!mapped.ok()) return mapped;
  }
  // The descriptor is kept so that mappingWritten can read what backs the mapping.
  mappings_[*address] = Mapping{path, length, fd};
  return Status::OK();
}

Status ReadOnlyEnv::unmap(std::uint8_t* address, std::size_t length, const std::string& path) {
  const MutexLock lock(mutex_);
  auto it = mappings_.find(address);
  if (it != mappings_.end()) {
    // What was written through the mapping stays for the next use of the
    // file; a mapping nothing was written through is let go without a copy.
    (void)keepIfWritten(address, it->second);
    mappings_.erase(it);
  }
  // Addresses that were never recorded here are still unmapped.
  return posix_.unmap(address, length, path);
}

Status ReadOnlyEnv::syncMapping(std::uint8_t*, std::size_t, bool, const std::string&) { return Status::OK(); }

Status ReadOnlyEnv::lock(int fd, const std::string& path, LockRequest request) {
  return posix_.lock(fd, path, request);
}

Status ReadOnlyEnv::rename(const std::string& from, const std::string& to) {
  const MutexLock lock(mutex_);
  int fd = -1;
  auto it = files_.find(from);
  const bool removedHere = it != files_.end() && it->second.removed;
  std::optional<std::string> bytes;
  // The source content comes from its private bytes if it has any, and otherwise from the real
  // file, unless the path was removed here.
  if (it != files_.end() && it->second.bytes) {
    bytes = it->second.bytes;
  } else if (!removedHere && posix_.openForReading(from, &fd).ok()) {
    std::string* taken = nullptr;
    // privateBytes also stores the loaded content under from; that entry is replaced below by a
    // removed mark.
    const Status read = privateBytes(fd, from, &taken);
    (void)posix_.close(fd, from);
    if (!read.ok()) return read;
    bytes = *taken;
  }
  if (!bytes) return Status::IoError("rename", from, ENOENT);
  // The target gets its own copy, replacing any earlier entry for it, including a removed mark;
  // the real files under both names are not touched.
  files_[to] = Private{false, std::move(bytes)};
  files_[from] = Private{true, std::nullopt};
  return Status::OK();
}

Status ReadOnlyEnv::remove(const std::string& path) {
  const MutexLock lock(mutex_);
  auto it = files_.find(path);
  // A path counts as present here when it holds bytes and is not marked removed.
  bool present = it != files_.end() ? !it->second.removed && (it->second.bytes.has_value()) : false;
  // The real file is checked only when the path has no removed mark.
  if (!present && (it == files_.end() || !it->second.removed)) {
    int fd = -1;
    present = posix_.openForReading(path, &fd).ok();
    if (present) (void)posix_.close(fd, path);
  }
  if (!present) return Status::IoError("unlink", path, ENOENT);
  // Removal only marks the path: afterwards, an open without create gives ENOENT and an open with
  // create gives an empty file.
  files_[path] = Private{true, std::nullopt};
  return Status::OK();
}

// Names never reach the disk, so there is nothing to sync.
Status ReadOnlyEnv::syncFolder(const std::string&) { return Status::OK(); }

}  // namespace quorvi::kvstore
