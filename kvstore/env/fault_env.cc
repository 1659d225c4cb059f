/*
 * Wraps another Env so that tests can fail chosen file calls and later roll files back to what a
 * power loss would leave. Each public file call first goes through next(), which numbers it under
 * the mutex and decides, from the armed fault and the power-cut mark, whether it fails; only calls
 * that pass reach base_. open records a file's state at first sight through track(). Successful
 * data syncs, waiting mapping syncs and folder syncs update that record, and dropUnflushed()
 * writes it back through base_. The probes, whole-file reads and restores made for this
 * bookkeeping go straight to base_, so they are never counted or failed.
 */
#include "kvstore/env/fault_env.h"

#include <cerrno>

namespace quorvi::kvstore {

void FaultEnv::inject(const Fault& fault) {
  const MutexLock lock(mutex_);
  // Replacing the fault also clears stickyFired_, so a sticky fault armed earlier does not keep
  // failing calls under the new one.
  fault_ = fault;
  stickyFired_ = false;
}

void FaultEnv::cutPowerAfter(std::uint64_t nth) {
  const MutexLock lock(mutex_);
  powerCut_ = nth;
}

void FaultEnv::reset() {
  const MutexLock lock(mutex_);
  fault_ = Fault{};
  powerCut_ = 0;
  total_ = 0;
  for (auto& n : perKind_) n = 0;
  failures_ = 0;
  stickyFired_ = false;
}

std::uint64_t FaultEnv::calls() const {
  const MutexLock lock(mutex_);
  return total_;
}

std::uint64_t FaultEnv::calls(FileCall kind) const {
  const MutexLock lock(mutex_);
  return perKind_[static_cast<unsigned>(kind)];
}

std::uint64_t FaultEnv::failures() const {
  const MutexLock lock(mutex_);
  return failures_;
}

Status FaultEnv::next(FileCall kind, const std::string& path) {
  const MutexLock lock(mutex_);
  // Both counters advance before anything is decided, so failed calls still take their positions.
  // After cutPowerAfter(10), call 10 passes and every call from 11 on fails, each one adding to
  // failures_.
  const std::uint64_t position = ++total_;
  const std::uint64_t ofKind = ++perKind_[static_cast<unsigned>(kind)];
  if (powerCut_ != 0 && position > powerCut_) {
    ++failures_;
    return Status::IoError(fileCallName(kind), path, EIO);
  }
  // nth 0 means no fault is armed; a sticky flag alone never fires before a first match.
  if (fault_.nth == 0) return Status::OK();
  const bool kindMatches = !fault_.kind || *fault_.kind == kind;
  if (!kindMatches) return Status::OK();
  // With a kind, the position counts only calls of that kind. For {kind=kWrite, nth=3} the third
  // write fails even if it is call 20 overall. Without a kind, call 3 of any kind fails.
  const std::uint64_t count = fault_.kind ? ofKind : position;
  // Counts are never lowered here, so a fault armed with nth 5 after seven calls of its kind never
  // fires. Once fired, a sticky fault fails every later call that passed the kind check, whatever
  // its count.
  if (count == fault_.nth || (fault_.sticky && stickyFired_)) {
    stickyFired_ = true;
    ++failures_;
    return Status::IoError(fileCallName(kind), path, fault_.error);
  }
  return Status::OK();
}

// Reads through base_ from offset 0 in 64 KiB chunks until a read returns nothing. A failed open
// gives nullopt; a read that fails midway ends the loop with the bytes read so far.
std::optional<std::string> FaultEnv::readWhole(const std::string& path) const {
  int fd = -1;
  if (!base_->open(path, false, &fd).ok()) return std::nullopt;
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    std::size_t n = 0;
    if (!base_->readAt(fd, path, bytes.size(), buffer, sizeof buffer, &n).ok() || n == 0) break;
    bytes.append(buffer, n);
  }
  (void)base_->close(fd, path);
  return bytes;
}

void FaultEnv::track(const std::string& path, bool existed) {
  const MutexLock lock(mutex_);
  // Only the first sight is recorded; later opens of the same path keep the state recorded then,
  // as updated by flushes since.
  if (durable_.count(path) != 0) return;
  Durable state;
  // A file that this open created starts as not existing with no content, so dropUnflushed removes
  // it unless a folder sync marks it as existing.
  if (existed) {
    std::optional<std::string> bytes = readWhole(path);
    state.exists = bytes.has_value();
    if (bytes) state.content = std::move(*bytes);
  }
  durable_.emplace(path, std::move(state));
}

void FaultEnv::flushed(const std::string& path) {
  // The bytes are read before the mutex is taken. durable_[path] makes an entry if none exists,
  // and exists is left as it was: a data flush makes the content durable but not the name.
  std::optional<std::string> bytes = readWhole(path);
  const MutexLock lock(mutex_);
  Durable& state = durable_[path];
  if (bytes) state.content = std::move(*bytes);
}

Status FaultEnv::dropUnflushed() {
  // Works from a copy of durable_ taken under the mutex, so the base_ calls run without holding
  // it. The first file that cannot be restored stops the walk, and the files after it are left as
  // they are.
  std::map<std::string, Durable> files;
  {
    const MutexLock lock(mutex_);
    files = durable_;
  }
  for (const auto& [path, state] : files) {
    if (!state.exists) {
      Status removed = base_->remove(path);
      // A file that is already gone counts as removed.
      if (!removed.ok() && removed.errorNumber() != ENOENT) return removed;
      continue;
    }
    int fd = -1;
    // Opening with create brings back a file removed since its name was last durable. Truncating
    // to 0 and then writing the recorded content drops anything written after the last flush.
    Status status = base_->open(path, true, &fd);
    if (!status.ok()) return status;
    status = base_->truncate(fd, path, 0);
    if (status.ok()) status = base_->writeAt(fd, path, 0, state.content.data(), state.content.size());
    (void)base_->close(fd, path);
    if (!status.ok()) return status;
  }
  return Status::OK();
}

Status FaultEnv::open(const std::string& path, bool create, int* fd) {
  if (Status failed = next(FileCall::kOpen, path); !failed.ok()) return failed;
  // Whether the file was there decides what a power loss leaves of it.
  int probe = -1;
  // The probe goes to base_ without create, so it is not counted and cannot make the file itself.
  const bool existed = base_->open(path, false, &probe).ok();
  if (existed) (void)base_->close(probe, path);
  Status opened = base_->open(path, create, fd);
  if (opened.ok()) track(path, existed);
  return opened;
}

Status FaultEnv::close(int fd, const std::string& path) {
  // The real close runs even when the injected one fails, so the descriptor is always released;
  // the injected failure is reported in place of the real result.
  Status failed = next(FileCall::kClose, path);
  Status closed = base_->close(fd, path);
  return failed.ok() ? closed : failed;
}

Status FaultEnv::readAt(int fd, const std::string& path, std::uint64_t offset, void* buffer, std::size_t length,
                        std::size_t* read) {
  // On an injected failure, *read is set to 0 so the caller sees no bytes.
  if (Status failed = next(FileCall::kRead, path); !failed.ok()) {
    *read = 0;
    return failed;
  }
  return base_->readAt(fd, path, offset, buffer, length, read);
}

Status FaultEnv::writeAt(int fd, const std::string& path, std::uint64_t offset, const void* data,
                         std::size_t length) {
  if (Status failed = next(FileCall::kWrite, path); !failed.ok()) return failed;
  return base_->writeAt(fd, path, offset, data, length);
}

Status FaultEnv::size(int fd, const std::string& path, std::size_t* size) {
  if (Status failed = next(FileCall::kSize, path); !failed.ok()) return failed;
  return base_->size(fd, path, size);
}

Status FaultEnv::truncate(int fd, const std::string& path, std::size_t size) {
  if (Status failed = next(FileCall::kTruncate, path); !failed.ok()) return failed;
  return base_->truncate(fd, path, size);
}

Status FaultEnv::allocate(int fd, const std::string& path, std::size_t offset, std::size_t length, bool keepSize) {
  if (Status failed = next(FileCall::kAllocate, path); !failed.ok()) return failed;
  return base_->allocate(fd, path, offset, length, keepSize);
}

Status FaultEnv::syncData(int fd, const std::string& path) {
  if (Status failed = next(FileCall::kSync, path); !failed.ok()) return failed;
  Status synced = base_->syncData(fd, path);
  // Only a real sync that succeeded updates the recorded content; after a failed one, the older
  // content is what a power loss would leave.
  if (synced.ok()) flushed(path);
  return synced;
}

Status FaultEnv::map(int fd, const std::string& path, std::size_t length, void* hint, std::uint8_t** address) {
  if (Status failed = next(FileCall::kMap, path); !failed.ok()) {
    *address = nullptr;
    return failed;
  }
  Status mapped = base_->map(fd, path, length, hint, address);
  if (mapped.ok()) {
    const MutexLock lock(mutex_);
    mappings_[*address] = path;
  }
  return mapped;
}

Status FaultEnv::unmap(std::uint8_t* address, std::size_t length, const std::string& path) {
  // Like close, the mapping is forgotten and released even when the injected call fails.
  Status failed = next(FileCall::kUnmap, path);
  {
    const MutexLock lock(mutex_);
    mappings_.erase(address);
  }
  Status unmapped = base_->unmap(address, length, path);
  return failed.ok() ? unmapped : failed;
}

Status FaultEnv::syncMapping(std::uint8_t* address, std::size_t length, bool wait, const std::string& path) {
  if (Status failed = next(FileCall::kMapSync, path); !failed.ok()) return failed;
  Status synced = base_->syncMapping(address, length, wait, path);
  // An asynchronous mapping sync (wait false) records nothing, since its data need not be on disk
  // yet.
  if (synced.ok() && wait) flushed(path);
  return synced;
}

Status FaultEnv::lock(int fd, const std::string& path, LockRequest request) {
  // Giving a lock back never fails here: a lock that stays taken would only
  // block the next store of the test.
  if (request != LockRequest::kUnlock) {
    if (Status failed = next(FileCall::kLock, path); !failed.ok()) return failed;
  }
  return base_->lock(fd, path, request);
}

Status FaultEnv::rename(const std::string& from, const std::string& to) {
  // The call is counted under the source path only, and durable_ is not changed here.
  if (Status failed = next(FileCall::kRename, from); !failed.ok()) return failed;
  return base_->rename(from, to);
}

Status FaultEnv::remove(const std::string& path) {
  if (Status failed = next(FileCall::kRemove, path); !failed.ok()) return failed;
  return base_->remove(path);
}

Status FaultEnv::syncFolder(const std::string& folder) {
  if (Status failed = next(FileCall::kFolderSync, folder); !failed.ok()) return failed;
  Status synced = base_->syncFolder(folder);
  if (!synced.ok()) return synced;
  // The names in the folder are on disk now, as they are.
  const MutexLock lock(mutex_);
  // Only tracked paths whose folderOf equals this string exactly are updated, so "db" and "db/" do
  // not match. Each is probed through base_ while the mutex is held; content is not touched, so a
  // name made durable keeps its last flushed bytes.
  for (auto& [path, state] : durable_) {
    if (folderOf(path) != folder) continue;
    int fd = -1;
    const bool exists = base_->open(path, false, &fd).ok();
    if (exists) (void)base_->close(fd, path);
    state.exists = exists;
  }
  return synced;
}

}  // namespace quorvi::kvstore
