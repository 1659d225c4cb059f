// StoreInstance meta bookkeeping: commitSizeAndDigest (the data file's length,
// then the meta digest and length, or the whole meta record when the sequence,
// iv or version change) and the write-back copy around a rewrite in place: the
// copy is written and the meta file marked before the data file is touched,
// and the copy is emptied and the mark cleared once the commit is in place.

#include "kvstore/store_instance.h"

#include <cerrno>
#include <cstring>

#include "kvstore/kv_log.h"
#include "kvstore/kvstore_format.h"
#include "kvstore/store_instance_internal.h"

namespace quorvi::kvstore {

using detail::asBytes;
using detail::kMaxContent;
using detail::Lock;
using detail::nowSeconds;
using detail::recordStep;

void StoreInstance::writeWholeMeta() {
  if (!metaFile_.valid()) return;
  encodeMetaRecord(meta_, metaFile_.bytes().first<format::kMetaRecordSize>());
  writeKeyCheck();
}

bool StoreInstance::stageMeta(MetaRecord& meta, std::uint32_t size, std::uint32_t digest, const CipherBlock* iv,
                              bool bumpSequence, bool report) const {
  meta.actualSize = size;
  meta.digest = digest;
  bool fullWrite = meta.version == 0;
  if (meta.version == 0) meta.version = format::kMetaVersionSequence;
  // An encrypted store below version 2 streams under its key bytes. Raising its
  // version without a vector would make readers take the empty iv field as the
  // vector, and storing the key bytes there would put the key in the clear: it
  // stays below 2 until a full rewrite gives it a fresh vector.
  const bool keyVector = cipher_ && iv == nullptr && meta.version < format::kMetaVersionIv;
  if (iv != nullptr) {
    meta.iv = *iv;
    fullWrite = true;
    if (meta.version < format::kMetaVersionIv) meta.version = format::kMetaVersionIv;
  }
  if (bumpSequence) {
    ++meta.sequence;
    meta.lastConfirmedSize = size;
    meta.lastConfirmedDigest = digest;
    if (!keyVector && meta.version < format::kMetaVersionActualSize) {
      meta.version = format::kMetaVersionActualSize;
    }
    fullWrite = true;
    if (report) {
      KV_LOG_INFO("[%s] increase sequence to %u, crc %u, actualSize %u", identifier_.c_str(), meta.sequence, digest,
                  size);
    }
  }
  if (!keyVector && meta.version <= format::kMetaVersionActualSize) {
    meta.flags = 0;
    meta.version = format::kMetaVersionWritten;
    fullWrite = true;
  }
  return fullWrite;
}

bool StoreInstance::commitSizeAndDigest(std::uint32_t size, std::uint32_t digest, const CipherBlock* iv,
                                        bool bumpSequence) {
  if (dataFile_.valid()) storeU32(dataFile_.data() + format::kActualSizeOffset, size);
  actualSize_ = size;
  if (!metaFile_.valid()) return false;
  crc_ = digest;
  if (stageMeta(meta_, size, digest, iv, bumpSequence, true)) {
    writeWholeMeta();
  } else {
    // Digest first, then the length: a reader that sees the new length also
    // finds the digest that covers it.
    storeU32(metaFile_.data() + format::kMetaDigestOffset, digest);
    storeU32(metaFile_.data() + format::kMetaActualSizeOffset, size);
  }
  return true;
}

Status StoreInstance::beginWriteBack(std::span<const std::uint8_t> content, std::uint32_t digest,
                                     const CipherBlock* iv, bool bumpSequence, bool durable) {
  if (!metaFile_.valid()) return Status::IoError("write the write-back mark of", metaFile_.path(), EBADF);
  MetaRecord next = meta_;
  (void)stageMeta(next, static_cast<std::uint32_t>(content.size()), digest, iv, bumpSequence, false);
  // Without its copy a rewrite in place could lose every record to a crash: it
  // does not start.
  Status copied = writeWriteBackCopy(env_, writeBackPath_, content, next, durable);
  if (!copied.ok()) {
    KV_LOG_ERROR("[%s] write-back not started, its copy could not be written: %s", identifier_.c_str(),
                 copied.message().c_str());
    return copied;
  }
  writeBackOpen_ = true;
  setWriteBackMarker(true);
  // A load applies a copy only under the mark: a durable write-back makes the
  // mark durable before the content it covers is touched.
  if (durable) {
    if (Status flushed = flushFile(metaFile_, true); !flushed.ok()) {
      endWriteBack();
      return flushed;
    }
  }
  return Status::OK();
}

void StoreInstance::endWriteBack() {
  if (!writeBackOpen_) return;
  (void)discardWriteBackCopy(env_, writeBackPath_);  // logged there
  setWriteBackMarker(false);
  writeBackOpen_ = false;
}

void StoreInstance::setWriteBackMarker(bool set) {
  if (metaFile_.valid() && metaFile_.size() >= kWriteBackMarkerOffset + 4) {
    storeU32(metaFile_.data() + kWriteBackMarkerOffset, set ? 1 : 0);
  }
}

bool StoreInstance::writeBackMarked() const {
  return metaFile_.valid() && metaFile_.size() >= kWriteBackMarkerOffset + 4 &&
         loadU32(metaFile_.data() + kWriteBackMarkerOffset) != 0;
}

}  // namespace quorvi::kvstore
