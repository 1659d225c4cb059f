// StoreInstance commits: commitSizeAndDigest (the data file's header and the
// data log's length and digest, then the meta file's commit, meta_file.h) and
// the write-back copy around a rewrite in place: the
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

bool StoreInstance::commitSizeAndDigest(std::uint32_t size, std::uint32_t digest, const CipherBlock* iv,
                                        bool bumpSequence) {
  dataLog_.writeHeader(size);
  dataLog_.setActualSize(size);
  if (!metaFile_.valid()) return false;
  dataLog_.setEnd(size, digest);
  metaFile_.commit(size, digest, iv, bumpSequence, stream_.active(), keyCipher());
  return true;
}

Status StoreInstance::beginWriteBack(std::span<const std::uint8_t> content, std::uint32_t digest,
                                     const CipherBlock* iv, bool bumpSequence, bool durable) {
  if (!metaFile_.valid()) return Status::IoError("write the write-back mark of", metaFile_.path(), EBADF);
  MetaRecord next = metaFile_.record();
  (void)metaFile_.stage(next, static_cast<std::uint32_t>(content.size()), digest, iv, bumpSequence,
                        stream_.active(), false);
  // Without its copy a rewrite in place could lose every record to a crash: it
  // does not start.
  Status copied = writeWriteBackCopy(env_, writeBackPath_, content, next, durable);
  if (!copied.ok()) {
    KV_LOG_ERROR("[%s] write-back not started, its copy could not be written: %s", identifier_.c_str(),
                 copied.message().c_str());
    return copied;
  }
  writeBackOpen_ = true;
  metaFile_.setWriteBackMark(true);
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
  metaFile_.setWriteBackMark(false);
  writeBackOpen_ = false;
}

}  // namespace quorvi::kvstore
