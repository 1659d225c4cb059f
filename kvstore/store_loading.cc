// StoreInstance loading and recovery: loadStore (meta record and its resets,
// an interrupted write-back finished from its copy, validation against the meta
// digest with both recovery steps, decoding, discarding what nothing verifies),
// reloadIfChanged and loadAppended (taking in other processes' changes) and
// dropCache. Every load notes what it found and did in lastLoad_, which the
// inspection (store_inspection.h) reports. Called under the store mutex and at
// least the shared process lock; every step that writes takes the exclusive
// lock and looks at the files again once it holds it.

#include "kvstore/store_instance.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <cstring>
#include <memory>
#include <optional>

#include "kvstore/crc32.h"
#include "kvstore/record_codec.h"
#include "kvstore/kv_log.h"
#include "kvstore/kvstore_format.h"
#include "kvstore/record_decoder.h"
#include "kvstore/store_hooks.h"
#include "kvstore/store_instance_internal.h"

namespace quorvi::kvstore {

using detail::contentFits;
using detail::Lock;
using detail::recordStep;

namespace {

// The content length a meta record and a data file header record together: the
// meta actual size from meta version 3 on, the header before.
[[nodiscard]] std::uint32_t recordedSize(const MetaRecord& meta, std::uint32_t header) {
  return meta.version >= format::kMetaVersionActualSize ? meta.actualSize : header;
}

}  // namespace

StoreInstance::WriteBackRepair StoreInstance::finishInterruptedWriteBack(Status& failure) {
  if (!writeBackCopyPresent(env_, writeBackPath_) && !metaFile_.writeBackMarked()) return WriteBackRepair::kNone;
  // Taking the exclusive lock from the load's shared hold may let another
  // process in first, and it may finish, drop or replace the copy, append,
  // trim or clear: whatever this load read before the lock is read again
  // once it is held, and a change sends the load back to its start.
  const FilesSeen before = filesSeen();
  ScopedProcessLock exclusive(exclusiveLock_);
  if (failure = lockFailure(exclusive, "finishing an interrupted write-back"); !failure.ok()) {
    return WriteBackRepair::kFailed;
  }
  if (changedSince(before)) return WriteBackRepair::kChanged;
  bool present = false;
  bool unreadable = false;
  std::optional<WriteBackImage> image = readWriteBackCopy(env_, writeBackPath_, present, &unreadable);
  if (unreadable) {
    // The copy may be complete and the content torn: dropping it could lose
    // the only intact content. It stays for a later load.
    failure = Status::IoError("read the write-back copy", writeBackPath_, EIO)
                  .withContext("[" + identifier_ + "] the write-back copy cannot be read; it is kept and the load fails");
    return WriteBackRepair::kFailed;
  }
  if (!present) {
    // The writer died after emptying its copy: the commit is complete.
    if (metaFile_.writeBackMarked()) metaFile_.setWriteBackMark(false);
    return WriteBackRepair::kNone;
  }
  if (!image) {
    // Cut short while it was written: the data file was not touched yet.
    KV_LOG_WARNING("[%s] dropping an incomplete write-back copy", identifier_.c_str());
    (void)removeWriteBackCopy(env_, writeBackPath_, true);
    metaFile_.setWriteBackMark(false);
    return WriteBackRepair::kNone;
  }
  if (!metaFile_.valid() || !dataLog_.valid()) {
    failure = Status::IoError("finish the write-back of", dataLog_.path(), EBADF);
    return WriteBackRepair::kFailed;  // the copy is kept for a later load
  }
  const auto dropCopy = [this] {
    mutex_.assertHeld();
    (void)removeWriteBackCopy(env_, writeBackPath_, true);
    metaFile_.setWriteBackMark(false);
  };
  const MetaRecord onDisk = metaFile_.readRecord();
  // The copy belongs to the content the meta file describes, or to the one
  // right after it; anything else is older than the store and is dropped.
  if (onDisk.sequence != image->meta.sequence && onDisk.sequence + 1 != image->meta.sequence) {
    KV_LOG_WARNING("[%s] dropping a stale write-back copy of sequence %u (store at %u)", identifier_.c_str(),
                   image->meta.sequence, onDisk.sequence);
    dropCopy();
    return WriteBackRepair::kNone;
  }
  // The mark is set only once the copy is complete and before the data file is
  // touched. A copy without it was left by a writer that died before it began
  // to rewrite: the content is as that writer found it, and other processes
  // may have appended to it since, which the copy does not hold.
  if (!metaFile_.writeBackMarked()) {
    KV_LOG_WARNING("[%s] dropping a write-back copy of sequence %u that no write-back mark covers",
                   identifier_.c_str(), image->meta.sequence);
    dropCopy();
    return WriteBackRepair::kNone;
  }
  if (contentVerifies(onDisk)) {
    // The content is intact: the rewrite either did not begin or was
    // committed (records may have been appended since). A writer killed
    // inside the commit's meta record leaves the copy's content verified by
    // the digest and length written first, beside fields of the record before
    // (its iv, its sequence): when the content is the copy's, the copy's
    // record is written whole before the copy goes.
    if (onDisk.digest == image->meta.digest && recordedSize(onDisk, dataLog_.header()) == image->content.size() &&
        !(onDisk == image->meta)) {
      KV_LOG_WARNING("[%s] completing the meta record of a write-back of sequence %u", identifier_.c_str(),
                     image->meta.sequence);
      metaFile_.writeRecordOnly(image->meta);
      // Kept with its mark when the record cannot be flushed; the store then
      // refuses writes.
      if (!flushFile(metaFile_, true).ok()) return WriteBackRepair::kFinished;
      dropCopy();
      return WriteBackRepair::kFinished;
    }
    KV_LOG_INFO("[%s] dropping a write-back copy: the content verifies", identifier_.c_str());
    dropCopy();
    return WriteBackRepair::kNone;
  }
  const std::size_t needed = image->content.size() + format::kHeaderSize;
  if (dataLog_.size() < needed) {
    if (Status grown = dataLog_.resize(needed); !grown.ok() || !dataLog_.valid()) {
      failure = grown.ok() ? Status::IoError("map", dataLog_.path(), EBADF) : grown;
      return WriteBackRepair::kFailed;
    }
  }
  KV_LOG_WARNING("[%s] finishing an interrupted write-back: %zu bytes, sequence %u", identifier_.c_str(),
                 image->content.size(), image->meta.sequence);
  std::memcpy(dataLog_.content().data(), image->content.data(), image->content.size());
  dataLog_.writeHeader(static_cast<std::uint32_t>(image->content.size()));
  metaFile_.writeRecordOnly(image->meta);
  // The copy goes only once both files are on disk: after a failed flush the
  // kernel may drop the pages it could not write, and the copy is then the
  // only intact content. The mark stays with it, and the store refuses writes.
  const Status data = flushFile(dataLog_, true);
  const Status meta = flushFile(metaFile_, true);
  if (!data.ok() || !meta.ok()) return WriteBackRepair::kFinished;
  metaFile_.setWriteBackMark(false);
  if (flushFile(metaFile_, true).ok()) (void)removeWriteBackCopy(env_, writeBackPath_, true);
  return WriteBackRepair::kFinished;
}

void StoreInstance::refuseKey() {
  decodeError_ = "the key does not match the store's key check";
  KV_LOG_ERROR("[%s] %s: the store reads as empty and refuses writes until it is cleared", identifier_.c_str(),
               decodeError_.c_str());
  decodeFailed_ = true;
  lastLoad_.keyRefused = true;
  lastLoad_.decodeFailed = true;
  lastLoad_.decodeError = decodeError_;
  index_.clear();
  // The data file stays mapped so that a clear can still empty the store.
  if (dataLog_.stale()) dataLog_.release();
  if (!dataLog_.valid()) dataLog_.open();
  if (!dataLog_.valid()) return;
  lastLoad_.headerFound = dataLog_.header();
  lastLoad_.writtenRegion = writtenRegion();
  dataLog_.setActualSize(recordedSize(metaFile_.record(), dataLog_.header()));
  // The integrity of the content needs no key: what the report says of it
  // holds for the right key too.
  if (dataLog_.fits(dataLog_.actualSize()) && checkDigest(dataLog_.actualSize(), metaFile_.record().digest, false)) {
    lastLoad_.checkedDigest = dataLog_.digest();
    lastLoad_.outcome = dataLog_.actualSize() == 0 ? LoadOutcome::kEmpty : LoadOutcome::kVerified;
  }
}

bool StoreInstance::contentVerifies(const MetaRecord& meta) {
  const std::uint32_t size = recordedSize(meta, dataLog_.header());
  return dataLog_.fits(size) && checkDigest(size, meta.digest, false);
}

std::uint32_t StoreInstance::readActualSize() {
  const std::uint32_t header = dataLog_.header();
  const std::uint32_t size = recordedSize(metaFile_.record(), header);
  if (size != header) KV_LOG_WARNING("[%s] actual size %u, meta actual size %u", identifier_.c_str(), header, size);
  return size;
}

std::uint32_t StoreInstance::writtenRegion() const {
  const std::size_t fileSize = dataLog_.size();
  const std::uint32_t header = dataLog_.header();
  std::uint32_t region = contentFits(header, fileSize) ? header : 0;
  if (metaFile_.record().version >= format::kMetaVersionActualSize && contentFits(metaFile_.record().actualSize, fileSize)) {
    region = std::max(region, metaFile_.record().actualSize);
  }
  return region;
}

bool StoreInstance::checkDigest(std::size_t length, std::uint32_t expected, bool report) {
  if (!dataLog_.verify(length, expected)) {
    if (report) KV_LOG_ERROR("check crc [%s] fail, crc32:%u, m_crcDigest:%u", identifier_.c_str(), expected, dataLog_.digest());
    return false;
  }
  return true;
}

LoadOutcome StoreInstance::recover(Validation& result) {
  if (metaFile_.record().version < format::kMetaVersionActualSize) return LoadOutcome::kDiscarded;
  const std::size_t fileSize = dataLog_.size();
  const std::uint32_t header = dataLog_.header();
  if (header != dataLog_.actualSize()) {
    KV_LOG_WARNING("oldStyleActualSize %u not equal to meta actual size %lu", header,
                   static_cast<unsigned long>(dataLog_.actualSize()));
    if (contentFits(header, fileSize)) {
      if (checkDigest(header, metaFile_.record().digest)) {
        KV_LOG_INFO("looks like [%s] been downgrade & upgrade again", identifier_.c_str());
        result.mustCommit = true;
        result.recoveredSize = header;
        result.recoveredDigest = metaFile_.record().digest;
        return LoadOutcome::kRecoveredByDataFileSize;
      }
    } else {
      KV_LOG_WARNING("oldStyleActualSize %u greater than file size %lu", header,
                     static_cast<unsigned long>(fileSize));
    }
  }
  const std::uint32_t lastSize = metaFile_.record().lastConfirmedSize;
  const std::uint32_t lastDigest = metaFile_.record().lastConfirmedDigest;
  if (contentFits(lastSize, fileSize)) {
    if (checkDigest(lastSize, lastDigest)) {
      result.mustCommit = true;
      result.recoveredSize = lastSize;
      result.recoveredDigest = lastDigest;
      return LoadOutcome::kRecoveredByLastConfirmed;
    }
    KV_LOG_ERROR("check [%s] error: lastActualSize %u, lastActualCRC %u", identifier_.c_str(), lastSize, lastDigest);
  } else {
    KV_LOG_ERROR("check [%s] error: lastActualSize %u, file size is %u", identifier_.c_str(), lastSize,
                 static_cast<unsigned>(fileSize));
  }
  return LoadOutcome::kDiscarded;
}

StoreInstance::Validation StoreInstance::validateContent() {
  Validation result;
  const std::size_t fileSize = dataLog_.size();
  dataLog_.setActualSize(readActualSize());
  const bool fits = contentFits(dataLog_.actualSize(), fileSize);
  if (fits) {
    const bool verified = checkDigest(dataLog_.actualSize(), metaFile_.record().digest);
    lastLoad_.checkedDigest = dataLog_.digest();
    if (verified) {
      result.loadable = true;
      lastLoad_.outcome = dataLog_.actualSize() == 0 ? LoadOutcome::kEmpty : LoadOutcome::kVerified;
      return result;
    }
  } else {
    KV_LOG_ERROR("check [%s] error: %zu size in total, file size is %zu", identifier_.c_str(),
                 std::size_t{dataLog_.actualSize()}, fileSize);
  }
  lastLoad_.outcome = recover(result);
  if (lastLoad_.outcome != LoadOutcome::kDiscarded) {
    result.loadable = true;
    return result;
  }
  const ErrorStrategy strategy =
      askErrorStrategy(identifier_, fits ? ContentErrorKind::kDigestMismatch : ContentErrorKind::kLengthError);
  if (strategy == ErrorStrategy::kRecover) {
    if (!fits) dataLog_.setActualSize(static_cast<std::uint32_t>(fileSize - format::kHeaderSize));
    result.loadable = result.mustRewrite = true;
    lastLoad_.outcome = LoadOutcome::kKeptByStrategy;
  }
  KV_LOG_INFO("recover strategic for [%s] is %d", identifier_.c_str(), static_cast<int>(strategy));
  return result;
}

Status StoreInstance::decodeInto(ContentIndex& index, std::size_t start, bool atStart) {
  auto content = std::span<const std::uint8_t>(dataLog_.content().first(dataLog_.actualSize()));
  return recordStep(
      "decode fail",
      [&] {
        decodeRecords(content, start, atStart, [&index](std::string_view key, const IndexEntry& entry) {
          if (entry.valueLength > 0) {
            index.put(key, entry);
          } else {
            index.erase(key);
          }
        });
      },
      &decodeError_);
}

Status StoreInstance::decodeContent(std::size_t start, bool atStart, bool greedy) {
  Status decoded;
  try {
    decoded = decodeRange(start, atStart, greedy);
  } catch (const std::bad_alloc&) {
    decoded = Status::IoError("decode", identifier_, ENOMEM);
    KV_LOG_ERROR("%s", decoded.message().c_str());
  }
  if (decoded.code() == Status::Code::kCorruption) undecodedBytes_ = true;
  return decoded;
}

Status StoreInstance::decodePlainRange(std::size_t start, bool atStart, bool greedy) {
  if (greedy) return decodeInto(index_.plain(), start, atStart);
  ContentIndex fresh(dataLog_.file());
  fresh.reserve(countRecords(dataLog_.content().first(dataLog_.actualSize()), start, atStart));
  if (Status decoded = decodeInto(fresh, start, atStart); !decoded.ok()) return decoded;
  index_.plain() = std::move(fresh);
  return Status::OK();
}

StoreInstance::FilesSeen StoreInstance::filesSeen() const {
  FilesSeen seen;
  seen.meta = metaFile_.recordBytes();
  if (dataLog_.valid()) seen.header = dataLog_.header();
  return seen;
}

bool StoreInstance::changedSince(const FilesSeen& seen) const {
  const FilesSeen now = filesSeen();
  return now.meta != seen.meta || now.header != seen.header || dataLog_.sizeOnDisk() != dataLog_.size();
}

Status StoreInstance::loadStore() {
  ++counters_.fullLoads;
  needsLoad_ = false;
  undecodedBytes_ = false;
  decodeFailed_ = false;
  expiryOn_ = false;
  lastLoad_ = LoadReport{};
  lastLoad_.enciphered = stream_.active();
  decodeError_.clear();
  // A load that cannot read its files touches nothing and is tried again by
  // the next operation: the content it could not read is still there.
  const auto fail = [this](Status status) {
    mutex_.assertHeld();
    KV_LOG_ERROR("[%s] not loaded: %s", identifier_.c_str(), status.message().c_str());
    lastLoad_.failed = true;
    lastLoad_.failure = status.message();
    index_.clear();
    dataLog_.setEnd(0, 0);
    needsLoad_ = true;
    loadStatus_ = status;
    return status;
  };
  // 1. Meta record. Without it nothing can be told about the content: the
  // load fails, it never discards the content.
  if (!metaFile_.valid()) {
    Status opened = metaFile_.open();
    fileLock_.setDescriptor(metaFile_.descriptor());
    if (!opened.ok()) return fail(opened);
  }
  {
    metaFile_.reloadRecord();
    lastLoad_.metaFound = metaFile_.record();
    // A key the meta file's key check refuses is refused before anything is
    // written or decoded: the content belongs to another key.
    if (metaFile_.keyCheckRefuses(keyCipher())) {
      refuseKey();
      loadStatus_ = Status::OK();
      return loadStatus_;
    }
    if (metaFile_.record().version > format::kMetaVersionLatest) {
      KV_LOG_WARNING("meta file [%s] in specious state, version %u, flags 0x%llx", identifier_.c_str(),
                     metaFile_.record().version, static_cast<unsigned long long>(metaFile_.record().flags));
      metaFile_.record().version = format::kMetaVersionActualSize;
      metaFile_.record().flags = 0;
      metaFile_.writeRecord(keyCipher());
    }
    if (metaFile_.record().version < format::kMetaVersionFlags) {
      if (metaFile_.record().flags != 0) {
        metaFile_.record().flags = 0;
        metaFile_.writeRecord(keyCipher());
      }
    } else {
      expiryOn_ = (metaFile_.record().flags & format::kFlagExpiryEnabled) != 0;
      KV_LOG_INFO("meta file [%s] has flag [%llu]", identifier_.c_str(), static_cast<unsigned long long>(metaFile_.record().flags));
    }
  }
  // 2. The stream starts at the content start under the meta iv.
  resetCipherToMeta();
  // 3. Data file. A mapping made when the store was opened may be stale: another
  // process may have resized the file since, and sizing from the stale view
  // would zero-fill over its records.
  if (dataLog_.stale()) dataLog_.release();
  if (!dataLog_.valid()) {
    if (Status opened = dataLog_.open(); !opened.ok()) return fail(opened);
  }
  lastLoad_.headerFound = dataLog_.header();
  // A write-back that a crash interrupted is finished before anything is checked.
  Status repairFailure;
  switch (finishInterruptedWriteBack(repairFailure)) {
    case WriteBackRepair::kNone:
      break;
    case WriteBackRepair::kChanged:
      KV_LOG_INFO("[%s] changed by another process during the load; loading again", identifier_.c_str());
      return loadStore();
    case WriteBackRepair::kFailed:
      return fail(repairFailure);
    case WriteBackRepair::kFinished:
      lastLoad_.writeBackCompleted = true;
      // The meta record changed under the load: take it in again.
      metaFile_.reloadRecord();
      expiryOn_ = metaFile_.record().version >= format::kMetaVersionFlags && (metaFile_.record().flags & format::kFlagExpiryEnabled) != 0;
      resetCipherToMeta();
      break;
  }
  lastLoad_.writtenRegion = writtenRegion();
  regionVector_ = stream_.vector();
  const FilesSeen seen = filesSeen();
  // 4. Validate. Content that verifies only at a recovered length is
  // committed at it: a write, made under the exclusive lock and only when the
  // files are still as validated. Otherwise another process got in while the
  // lock was taken (it may have recovered the content itself and written
  // since): the load starts again from what the files hold now.
  const Validation validation = validateContent();
  std::optional<ScopedProcessLock> recoveryLock;
  if (validation.mustCommit) {
    recoveryLock.emplace(exclusiveLock_);
    if (Status locked = lockFailure(*recoveryLock, "committing recovered content"); !locked.ok()) {
      return fail(locked);
    }
    if (changedSince(seen)) {
      KV_LOG_INFO("[%s] changed by another process during the load; loading again", identifier_.c_str());
      return loadStore();
    }
    commitSizeAndDigest(validation.recoveredSize, validation.recoveredDigest, nullptr, false);
  }
  KV_LOG_INFO("loading [%s] with %zu actual size, file size %zu, InterProcess %d, meta info version:%u",
              identifier_.c_str(), std::size_t{dataLog_.actualSize()}, dataLog_.size(), multiProcess_ ? 1 : 0, metaFile_.record().version);
  if (validation.loadable && dataLog_.actualSize() > 0) {
    KV_LOG_INFO("loading [%s] with crc %u sequence %u version %u", identifier_.c_str(), metaFile_.record().digest, metaFile_.record().sequence,
                metaFile_.record().version);
    index_.clear();
    if (validation.mustRewrite) {
      // The rewrite is a write: under the exclusive lock, and only of the
      // content validated above.
      ScopedProcessLock exclusive(exclusiveLock_);
      if (Status locked = lockFailure(exclusive, "rewriting damaged content"); !locked.ok()) return fail(locked);
      if (changedSince(seen)) {
        KV_LOG_INFO("[%s] changed by another process during the load; loading again", identifier_.c_str());
        return loadStore();
      }
      if (Status decoded = decodeContent(0, true, true); decoded.code() == Status::Code::kIoError) {
        return fail(decoded);
      }
      lastLoad_.loadedSize = dataLog_.actualSize();
      // The content stays as it is when the rewrite fails; it is kept by the
      // next load again.
      if (Status rewritten = compact(false); !rewritten.ok()) return fail(rewritten);
    } else {
      lastLoad_.loadedSize = dataLog_.actualSize();
      const Status decoded = decodeContent(0, true, false);
      if (decoded.code() == Status::Code::kIoError) return fail(decoded);
      if (!decoded.ok()) {
        decodeFailed_ = true;
        lastLoad_.decodeFailed = true;
        lastLoad_.decodeError = decodeError_.empty() ? "decode fail" : decodeError_;
        KV_LOG_ERROR("[%s] content verified but did not decode; it reads as empty and refuses writes until cleared",
                     identifier_.c_str());
      }
    }
  } else {
    // Taking the exclusive lock from the load's shared hold may let another
    // process in first: it may have recovered, rewritten or discarded the
    // content itself and written new records since. What this load found to
    // discard is discarded only when the files are still as it saw them.
    ScopedProcessLock exclusive(exclusiveLock_);
    if (Status locked = lockFailure(exclusive, "discarding content"); !locked.ok()) return fail(locked);
    if (changedSince(seen)) {
      KV_LOG_INFO("[%s] changed by another process during the load; loading again", identifier_.c_str());
      return loadStore();
    }
    index_.clear();
    // An encrypted store whose stream still runs under its key bytes (a new
    // store, meta version 0 or 1) gets a vector of its own now that its
    // content is empty: nothing enciphered under the old stream is kept.
    std::optional<CipherBlock> iv;
    (void)vectorFor(NewContent::kEmptied, iv);  // without one the stream stays as it is
    if (dataLog_.actualSize() > 0) {
      commitSizeAndDigest(0, 0, iv ? &*iv : nullptr, true);
      (void)syncLocked(true);  // a failure is kept in stickyError_
    } else {
      commitSizeAndDigest(0, 0, iv ? &*iv : nullptr, false);
    }
    if (iv) resetCipherToMeta();
  }
  KV_LOG_INFO("loaded [%s] with %zu key-values", identifier_.c_str(), index_.size());
  loadStatus_ = Status::OK();
  return loadStatus_;
}

Status StoreInstance::reloadIfChanged() {
  // A single-process store has no process lock to convert, and every
  // operation comes here: its path is the load when one is due, else nothing.
  if (!multiProcess_) {
    if (!needsLoad_) return loadStatus_;
    needsLoad_ = false;
    return loadStore();
  }
  for (;;) {
    // A load that wrote under the exclusive lock gives it back to the shared
    // hold of the operation, and flock drops the one before it takes the
    // other: another process may have written in between. Whatever the load
    // read is then looked at again, until a pass keeps the lock as it was.
    const std::uint64_t downgrades = fileLock_.downgrades();
    Status status = takeInChanges();
    if (!status.ok() || fileLock_.downgrades() == downgrades) return status;
    KV_LOG_INFO("[%s] the exclusive lock went back to shared; looking at the files again", identifier_.c_str());
  }
}

Status StoreInstance::takeInChanges() {
  if (needsLoad_) {
    ScopedProcessLock shared(sharedLock_);
    if (Status locked = lockFailure(shared, "loading"); !locked.ok()) return locked;
    needsLoad_ = false;
    return loadStore();
  }
  if (!multiProcess_ || !metaFile_.valid()) return loadStatus_;
  return takeInOtherProcessesChanges();
}

Status StoreInstance::takeInOtherProcessesChanges() {
  ScopedProcessLock shared(sharedLock_);
  if (Status locked = lockFailure(shared, "taking in other processes' changes"); !locked.ok()) {
    // What the store holds may be stale and its mapping longer than the file:
    // nothing is read through it until the lock can be taken.
    dropCache(false);
    return locked;
  }
  // A program that does not keep to the locks (a `truncate`, a copy over the
  // file) may have cut the data file under this mapping, and touching the
  // mapping past the file's end would fault: the length is compared with the
  // mapping once per operation, and a file shorter than it is loaded anew.
  if (dataLog_.valid()) {
    std::size_t onDisk = 0;
    if (Status sized = env_->size(dataLog_.descriptor(), dataLog_.path(), &onDisk); !sized.ok()) {
      KV_LOG_ERROR("[%s] %s; nothing is read through the mapping", identifier_.c_str(), sized.message().c_str());
      dropCache(false);
      return sized;
    }
    if (onDisk < dataLog_.size()) {
      KV_LOG_WARNING("[%s] the data file was cut to %zu bytes under a mapping of %zu; loading it again",
                     identifier_.c_str(), onDisk, dataLog_.size());
      dropCache(false);
      (void)loadStore();
      return loadStatus_;
    }
  }
  // Another process holds no lock now, so a write-back still marked in the
  // meta file means its writer died half-way: the content may be torn.
  if (metaFile_.writeBackMarked()) {
    KV_LOG_WARNING("[%s] another process left a write-back unfinished", identifier_.c_str());
    dropCache(false);
    (void)loadStore();
    return loadStatus_;
  }
  const std::uint32_t sequence = metaFile_.sequenceOnDisk();
  const std::uint32_t digest = metaFile_.digestOnDisk();
  if (sequence != metaFile_.record().sequence) {
    KV_LOG_INFO("[%s] oldSeq %u, newSeq %u", identifier_.c_str(), metaFile_.record().sequence, sequence);
    dropCache(false);
    (void)loadStore();
  } else if (digest != metaFile_.record().digest) {
    // Another process appended. The data file never gets shorter under an
    // unchanged sequence (a trim commits a new one before it cuts the file),
    // so while the content's new end lies inside this mapping the appended
    // records can be read through it, whatever the file's length is now: the
    // file system is asked only when they reach past the mapping.
    bool appendedInView = false;
    if (dataLog_.valid()) {
      const std::uint32_t end = recordedSize(metaFile_.readRecord(), dataLog_.header());
      appendedInView = end > dataLog_.actualSize() && dataLog_.fits(end);
    }
    if (appendedInView || (dataLog_.valid() && dataLog_.sizeOnDisk() == dataLog_.size())) {
      loadAppended();
    } else {
      KV_LOG_INFO("file size has changed [%s] from %zu to %zu", identifier_.c_str(), dataLog_.size(),
                  dataLog_.sizeOnDisk());
      dropCache(false);
      (void)loadStore();
    }
  }
  return loadStatus_;
}

void StoreInstance::loadAppended() {
  if (!dataLog_.valid()) return;
  if (lastLoad_.keyRefused) {
    // Records appended under the right key are not this store's to decode:
    // the whole load runs again, key check first.
    dropCache(false);
    (void)loadStore();
    return;
  }
  metaFile_.reloadRecord();
  const std::uint32_t oldSize = dataLog_.actualSize();
  dataLog_.setActualSize(readActualSize());
  if (dataLog_.actualSize() > oldSize && dataLog_.fits(dataLog_.actualSize())) {
    const std::uint32_t extended = extendCrc32(dataLog_.digest(), dataLog_.content().subspan(oldSize, dataLog_.actualSize() - oldSize));
    if (extended == metaFile_.record().digest) {
      dataLog_.setEnd(dataLog_.actualSize(), extended);
      (void)decodeContent(oldSize, false, true);
      writtenBack_ = false;
      ++counters_.appendedLoads;
      return;
    }
    KV_LOG_ERROR("m_crcDigest[%u] != m_metaInfo->m_crcDigest[%u]", extended, metaFile_.record().digest);
  }
  dropCache(false);
  (void)loadStore();
}

void StoreInstance::dropCache(bool keepMapping) {
  if (needsLoad_) return;
  KV_LOG_INFO("clearMemoryCache [%s]", identifier_.c_str());
  ++counters_.cacheDrops;
  needsLoad_ = true;
  writtenBack_ = false;
  decodeFailed_ = false;
  index_.clear();
  resetCipherToMeta();
  if (!keepMapping) dataLog_.release();
  dataLog_.setEnd(0, 0);
}

// ---------------------------------------------------------------------------
// What the inspection reads (store_inspection.h)

LoadReport StoreInstance::loadReport() {
  const Scope scope(*this, Access::kRead, "load report");
  if (!scope.held()) {
    LoadReport report = lastLoad_;
    report.failed = true;
    report.failure = scope.status().message();
    return report;
  }
  (void)reloadIfChanged();
  return lastLoad_;
}

std::vector<StoreInstance::ListedValue> StoreInstance::listValues() {
  std::vector<ListedValue> listed;
  const Scope scope(*this, Access::kRead, "listing values");
  if (!scope.held()) return listed;
  (void)reloadIfChanged();
  if (!dataLog_.valid()) return listed;
  listed.reserve(index_.size());
  const auto add = [&](std::string_view key, std::span<const std::uint8_t> stored, std::size_t length) {
    mutex_.assertHeld();  // run by the index under this operation's scope
    const StampedValue value = splitStamp(stored);
    ListedValue item;
    item.key = std::string(key);
    item.recordLength = length;
    item.missing = value.missing;
    item.expired = value.expired;
    item.expiresAt = value.expiresAt;
    item.value.assign(value.payload.begin(), value.payload.end());
    listed.push_back(std::move(item));
  };
  const StoreIndex::Wipe wipe{index_};
  index_.forEachRecord([&](const StoreIndex::Record& record) {
    add(record.key, record.value, record.entry->recordLength());
  });
  return listed;
}

StoreInstance::WrittenRecords StoreInstance::countWrittenRecords() {
  WrittenRecords result;
  const Scope scope(*this, Access::kRead, "counting records");
  if (!scope.held()) return result;
  (void)reloadIfChanged();
  const std::uint32_t region = lastLoad_.writtenRegion;
  if (!dataLog_.valid() || region == 0 || !dataLog_.fits(region)) return result;
  // The region as the load found it, from the start of its stream.
  std::vector<std::uint8_t> plain;
  const std::span<const std::uint8_t> content = stream_.readable(dataLog_.content().first(region), regionVector_, plain);
  result.records = countRecords(content, 0, true);
  try {
    result.holderLength = firstRecordReader(content, 0, true).position();
  } catch (const RecordError&) {
    result.holderLength = 0;
  }
  wipeBytes(plain);
  return result;
}

}  // namespace quorvi::kvstore
