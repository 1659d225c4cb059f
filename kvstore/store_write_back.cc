// StoreInstance growth and full write-back: ensureSpace before every append,
// the doubling rule of growAndRewrite, rewriteAll (live records moved as runs
// into a new content behind a fresh 4-byte size holder), compact, trim and
// clearAll. A write-back builds the new content aside, keeps it in the
// write-back copy while it replaces the old one, and commits it with a new
// sequence (installRebuiltContent). Called under the store mutex with the
// exclusive process lock.

#include "kvstore/store_instance.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kvstore/crc32.h"
#include "kvstore/kv_log.h"
#include "kvstore/kvstore_format.h"
#include "kvstore/record_codec.h"
#include "kvstore/record_decoder.h"
#include "kvstore/record_writer.h"
#include "kvstore/store_instance_internal.h"
#include "kvstore/varint.h"

namespace quorvi::kvstore {

using detail::asBytes;
using detail::kMaxContent;
using detail::Lock;
using detail::nowSeconds;
using detail::recordStep;

Status StoreInstance::clearAllLocked(bool keepSpace) {
  KV_LOG_INFO("cleaning all key-values from [%s]", identifier_.c_str());
  ScopedProcessLock exclusive(exclusiveLock_);
  if (Status locked = lockFailure(exclusive, "clear"); !locked.ok()) return locked;
  (void)reloadIfChanged();
  // A store whose content did not decode may be cleared: that is how it takes
  // writes again. Every other reason not to write holds.
  if (!loadStatus_.ok() || !stickyError_.ok() || !dataLog_.valid() || !metaFile_.valid()) {
    return checkWritable("clear");
  }
  if (dataLog_.size() == expectedCapacity_ && dataLog_.actualSize() == 0) {
    KV_LOG_INFO("nothing to clear for [%s]", identifier_.c_str());
    return Status::OK();
  }
  const std::optional<CipherBlock> drawn = drawVector();
  if (!drawn) return Status::IoError("draw a vector for", identifier_, EIO);
  const CipherBlock iv = *drawn;
  // The empty content is committed before the file shrinks: shrinking first
  // would leave, until the commit, a file cut at the initial size under the old
  // meta record, and a crash there would bring back the older state its last
  // confirmed pair may still verify.
  stream_.restartAt(iv);
  commitSizeAndDigest(0, 0, &iv, true);
  Status status = flushFile(metaFile_, true);
  if (!status.ok()) {
    // Whether the empty content reached the disk is not known: the store is
    // loaded again from what the files hold now, and refuses writes.
    dropCache(keepSpace);
    (void)loadStore();
    return status;
  }
  if (!keepSpace) {
    // A file that cannot be shrunk keeps its size and its mapping: the clear
    // is committed all the same.
    const Status shrunk = dataLog_.resize(expectedCapacity_);
    if (!shrunk.ok()) KV_LOG_ERROR("[%s] cleared, but the data file keeps its size: %s", identifier_.c_str(),
                                   shrunk.message().c_str());
  }
  // No byte of a cleared value stays in any file of the store: the part of the
  // data file that is kept is zeroed past its header, and the write-back copy
  // (emptied after every write-back, but a copy a crash left behind would
  // still hold content) is removed.
  auto content = dataLog_.content();
  std::memset(content.data(), 0, content.size());
  status = flushFile(dataLog_, true);
  (void)removeWriteBackCopy(env_, writeBackPath_, false);  // logged there
  dropCache(keepSpace);
  Status loaded = loadStore();
  return status.ok() ? loaded : status;
}

Status StoreInstance::trim() {
  KV_LOG_INFO("prepare to trim %s", identifier_.c_str());
  const Scope scope(*this, Access::kWrite, "trim");
  if (!scope.held()) return scope.status();
  (void)reloadIfChanged();
  if (Status writable = checkWritable("trim"); !writable.ok()) return writable;
  if (dataLog_.actualSize() == 0) return clearAllLocked(false);
  if (dataLog_.size() <= expectedCapacity_) return Status::OK();
  if (Status compacted = compact(false); !compacted.ok()) return compacted;
  if (!dataLog_.valid()) return checkWritable("trim");
  const std::size_t oldSize = dataLog_.size();
  std::size_t newSize = oldSize;
  while (newSize > 2 * (std::size_t{dataLog_.actualSize()} + 4)) newSize /= 2;
  newSize = std::max(newSize, expectedCapacity_);
  if (newSize == oldSize) {
    KV_LOG_INFO("there's no need to trim %s with size %zu, actualSize %zu", identifier_.c_str(), oldSize,
                std::size_t{dataLog_.actualSize()});
    return Status::OK();
  }
  KV_LOG_INFO("trimming %s from %zu to %zu, actualSize %zu", identifier_.c_str(), oldSize, newSize,
              std::size_t{dataLog_.actualSize()});
  if (multiProcess_) {
    // Other processes may have mapped the longer file; a new sequence makes them
    // map it again before they touch it past its new end. It is committed before
    // the file is cut, so that no crash can leave a shorter file under the
    // sequence their mappings belong to.
    commitSizeAndDigest(dataLog_.actualSize(), dataLog_.digest(), nullptr, true);
  }
  if (Status cut = dataLog_.resize(newSize); !cut.ok()) return cut;
  KV_LOG_INFO("finish trim %s from %zu to %zu", identifier_.c_str(), oldSize, dataLog_.size());
  return Status::OK();
}

bool StoreInstance::dropExpiredEntries() {
  if (!expiryOn_ || !dataLog_.valid()) return false;
  const std::size_t before = index_.size();
  index_.eraseIfValue([this](std::span<const std::uint8_t> stored) {
    mutex_.assertHeld();  // run by the index under the caller's hold
    return isExpired(stored);
  });
  return index_.size() != before;
}

StoreInstance::Prepared StoreInstance::preparePlain() const {
  Prepared prepared;
  prepared.size = format::kPlainSizeHolderLength;
  index_.plain().forEach([&](const IndexEntry& entry) { prepared.size += entry.recordLength(); });
  return prepared;
}

Status StoreInstance::ensureSpace(std::size_t length) {
  if (!dataLog_.valid()) return checkWritable("grow");
  const std::size_t area = dataLog_.size() - format::kHeaderSize;
  const std::size_t spaceLeft = area > dataLog_.actualSize() ? area - dataLog_.actualSize() : 0;
  const bool pastLimit = std::uint64_t{dataLog_.actualSize()} + length > kMaxContent - format::kHeaderSize;
  if (length < spaceLeft && index_.size() != 0 && !pastLimit) return Status::OK();
  if (Status writable = checkWritable("grow"); !writable.ok()) return writable;
  dropExpiredEntries();
  const Prepared prepared = prepare();
  if (std::uint64_t{prepared.size} + length > kMaxContent - format::kHeaderSize) {
    Status status = Status::InvalidArgument("[" + identifier_ + "] content of " + std::to_string(prepared.size) +
                                            " bytes plus " + std::to_string(length) + " would pass 4 GiB");
    KV_LOG_ERROR("%s", status.message().c_str());
    return status;
  }
  return growAndRewrite(length, prepared, index_.size() != 0);
}

Status StoreInstance::growAndRewrite(std::size_t length, const Prepared& prepared, bool syncWanted) {
  const std::size_t fileSize = dataLog_.size();
  const std::size_t needed = prepared.size + format::kHeaderSize + length;
  const std::size_t later = std::max<std::size_t>(index_.size() + 1, 1);
  const std::size_t average = (needed + later - 1) / later;
  const std::size_t future = average * std::max<std::size_t>(8, later / 2);
  if (needed >= fileSize || (syncWanted && needed + future >= fileSize)) {
    std::size_t newSize = fileSize;
    do {
      newSize *= 2;
    } while (needed + future >= newSize);
    KV_LOG_INFO("extending [%s] file size from %zu to %zu, incoming size:%zu, future usage:%zu",
                identifier_.c_str(), fileSize, newSize, length, future);
    // A growth that fails keeps the mapping, the content and the index.
    if (Status grown = dataLog_.resize(newSize); !grown.ok()) return grown;
  }
  return rewriteAll(prepared, CipherChoice::kKeep, nullptr, syncWanted);
}

void StoreInstance::buildPlainContent(std::span<std::uint8_t> out, bool renumber) {
  auto content = dataLog_.content();
  ContentIndex& index = index_.plain();
  if (index.empty()) return;
  std::vector<IndexEntry*> sorted;
  sorted.reserve(index.size());
  index.forEach([&](IndexEntry& entry) { sorted.push_back(&entry); });
  std::sort(sorted.begin(), sorted.end(),
            [](const IndexEntry* a, const IndexEntry* b) { return a->position < b->position; });
  // Adjacent records travel together, one copy per run.
  std::size_t target = format::kPlainSizeHolderLength;
  for (std::size_t i = 0; i < sorted.size();) {
    const std::size_t source = sorted[i]->position;
    std::size_t length = sorted[i]->recordLength();
    std::size_t j = i + 1;
    while (j < sorted.size() && sorted[j]->position == source + length) length += sorted[j++]->recordLength();
    std::memcpy(out.data() + target, content.data() + source, length);
    target += length;
    i = j;
  }
  if (!renumber) return;
  std::uint32_t position = format::kPlainSizeHolderLength;
  for (IndexEntry* e : sorted) {
    e->position = position;
    position += static_cast<std::uint32_t>(e->recordLength());
  }
}

Status StoreInstance::rewriteAll(const Prepared& prepared, CipherChoice choice, ContentCipher* newCipher,
                                 bool syncWanted) {
  auto content = dataLog_.content();
  if (prepared.size > content.size()) {
    Status status = Status::InvalidArgument("[" + identifier_ + "] rewrite of " + std::to_string(prepared.size) +
                                            " bytes does not fit " + std::to_string(content.size()));
    KV_LOG_ERROR("%s", status.message().c_str());
    return status;
  }
  if (choice == CipherChoice::kKeep && !prepared.freshVector && prepared.size == dataLog_.actualSize() &&
      index_.size() != 0 && !undecodedBytes_) {
    // Nothing to reclaim: the live records fill the content but for 4 bytes'
    // worth of size holder and at most a 3-byte deletion record. The content
    // as it stands decoded whole to this index (an append-only log does), so
    // rebuilding it would only move records; the commit and the flush are
    // what is left to do. The digest is taken anew: after a recovery the
    // running one is not the content's.
    commitSizeAndDigest(dataLog_.actualSize(), crc32Of(dataLog_.content().first(dataLog_.actualSize())), nullptr, true);
    writtenBack_ = true;
    return syncWanted ? syncLocked(true) : Status::OK();
  }
  return rebuildContent(prepared, choice, newCipher, syncWanted);
}

Status StoreInstance::rewritePlain(const Prepared& prepared, bool syncWanted) {
  // The new content is built aside, kept in the write-back copy, and only then
  // copied over the old one.
  std::vector<std::uint8_t> rebuilt(prepared.size);
  buildPlainContent(rebuilt, true);
  RecordWriter holder(rebuilt);
  holder.writeVarint32(randomSizeHolder(format::kPlainSizeHolderLength));
  return installRebuiltContent(rebuilt, nullptr, !index_.empty(), syncWanted);
}

Status StoreInstance::installRebuiltContent(std::span<const std::uint8_t> rebuilt, const CipherBlock* iv,
                                            bool hasLiveRecords, bool syncWanted) {
  const std::uint32_t digest = crc32Of(rebuilt);
  // Every copy of live records is flushed before the content it protects is
  // touched. With no live record nothing can be lost to a power cut, but a
  // fresh vector can be lost to a kill inside the meta record, which writes
  // the new digest before the iv: the content would verify under the old iv
  // and not decode. Such a rewrite keeps an unflushed copy, from which the
  // next load completes the record.
  const bool withCopy = hasLiveRecords || iv != nullptr;
  if (withCopy) {
    if (Status copied = beginWriteBack(rebuilt, digest, iv, true, hasLiveRecords); !copied.ok()) {
      // The content is as it was; the index (renumbered for the new content)
      // and the cipher are taken from the files again by the next operation.
      dropCache(false);
      return copied;
    }
  }
  std::memcpy(dataLog_.content().data(), rebuilt.data(), rebuilt.size());
  undecodedBytes_ = false;
  commitSizeAndDigest(static_cast<std::uint32_t>(rebuilt.size()), digest, iv, true);
  writtenBack_ = true;
  ++counters_.writeBacks;
  if (syncWanted) {
    // A flush that failed keeps the copy (and its mark): it may be the only
    // intact copy of the content once the kernel drops what it could not
    // write. The store refuses writes until it is opened again.
    if (Status synced = syncLocked(true); !synced.ok()) return synced;
  }
  if (withCopy) endWriteBack();
  return Status::OK();
}

Status StoreInstance::compact(bool onlyIfExpired, CipherChoice choice, ContentCipher* newCipher) {
  if (writtenBack_ || needsLoad_) return Status::OK();
  if (Status writable = checkWritable("write back"); !writable.ok()) return writable;
  if (expiryOn_) {
    const bool dropped = dropExpiredEntries();
    if (onlyIfExpired && !dropped) return Status::OK();
  }
  if (index_.size() != 0) return rewriteAll(prepare(), choice, newCipher, true);
  return clearAllLocked(false);
}

}  // namespace quorvi::kvstore
