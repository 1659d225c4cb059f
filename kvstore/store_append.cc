// StoreInstance appends: one record (a set or a deletion) written at the end of
// the content through the cipher stream (cipher_stream.h), then the digest is
// extended over it and committed in keep-sequence mode (store_commit.cc); and
// the rewrite from the content start of a single-process store holding one key.
// Every record is encoded by encodeRecord (record_codec.h) and measured by
// recordLength. Called under the store mutex with the exclusive process lock.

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

using detail::recordStep;

StoreInstance::RecordShape StoreInstance::shapeOf(std::string_view key, const RecordValue& value) const {
  RecordShape shape;
  shape.valueLength = value.length();
  shape.headerLength = recordHeaderLength(key.size(), shape.valueLength);
  shape.length = shape.headerLength + shape.valueLength;
  return shape;
}

void StoreInstance::indexRecord(std::string_view key, std::size_t position, const RecordShape& shape) {
  if (shape.valueLength == 0) {
    index_.erase(key);
    return;
  }
  IndexEntry entry;
  entry.headerLength = static_cast<std::uint16_t>(shape.headerLength);
  entry.keyLength = static_cast<std::uint16_t>(key.size());
  entry.valueLength = static_cast<std::uint32_t>(shape.valueLength);
  entry.position = static_cast<std::uint32_t>(position);
  index_.put(key, entry);
}

Status StoreInstance::append(std::string_view key, const RecordValue& value) {
  const RecordShape shape = shapeOf(key, value);
  ScopedProcessLock exclusive(exclusiveLock_);
  if (Status locked = lockFailure(exclusive, "append"); !locked.ok()) return locked;
  if (Status space = ensureSpace(shape.length); !space.ok()) return space;
  if (Status writable = checkWritable(shape.valueLength == 0 ? "delete" : "set"); !writable.ok()) return writable;
  const std::uint32_t position = dataLog_.actualSize();
  // An encrypted store's record continues the stream, and its plain bytes
  // never lie in the shared mapping, which the kernel may write back to the
  // file at any time (cipher_stream.h).
  Status written = recordStep(shape.valueLength == 0 ? "delete fail" : "append fail", [&] {
    mutex_.assertHeld();  // run by recordStep under this operation's scope
    stream_.write(dataLog_.content(), position, shape.length,
                  [&](RecordWriter& writer) { encodeRecord(writer, key, value); });
  });
  if (!written.ok()) return written;
  // The encrypted index reads keys from the enciphered content: the record is
  // indexed once it is in place.
  indexRecord(key, position, shape);
  dataLog_.extendDigest(position, shape.length);
  commitSizeAndDigest(static_cast<std::uint32_t>(position + shape.length), dataLog_.digest(), nullptr, false);
  ++counters_.recordsAppended;
  return Status::OK();
}

Status StoreInstance::rewriteFromStart(std::string_view key, const RecordValue& value) {
  const RecordShape shape = shapeOf(key, value);
  if (Status writable = checkWritable("set"); !writable.ok()) return writable;
  if (shape.length + 8 > dataLog_.size()) return append(key, value);
  const std::size_t holder = format::kPlainSizeHolderLength;
  const auto newSize = static_cast<std::uint32_t>(holder + shape.length);
  // The new content is built aside first: the data file keeps its old content
  // until the write-back copy holds the new one.
  std::vector<std::uint8_t> plain(newSize);
  Status written = recordStep("append fail", [&] {
    RecordWriter writer(plain);
    writer.writeVarint32(randomSizeHolder(holder));
    encodeRecord(writer, key, value);
  });
  if (!written.ok()) return written;
  // An encrypted store's rewritten content gets a stream of its own: reusing
  // the old vector would encipher different bytes with the same key stream.
  std::optional<CipherBlock> iv;
  if (Status drawn = vectorFor(NewContent::kRewrittenFromStart, iv); !drawn.ok()) {
    wipeBytes(plain);
    return drawn;
  }
  std::vector<std::uint8_t> stored = plain;
  const CipherStream::Anew anew = stream_.encipherAnew(stored, iv ? &*iv : nullptr);
  const std::uint32_t storedDigest = crc32Of(stored);
  // The copy holds the bytes as they go into the file: enciphered for an
  // encrypted store. It is flushed before the content is touched, like every
  // copy: a power loss after the rewrite began must find it. Without it the
  // content is left as it is.
  if (Status copied = beginWriteBack(stored, storedDigest, iv ? &*iv : nullptr, false, true); !copied.ok()) {
    wipeBytes(plain);
    return copied;
  }
  std::memcpy(dataLog_.content().data(), stored.data(), stored.size());
  wipeBytes(plain);
  stream_.takeAnew(anew);
  index_.clear();
  undecodedBytes_ = false;
  indexRecord(key, holder, shape);
  commitSizeAndDigest(newSize, storedDigest, iv ? &*iv : nullptr, false);
  endWriteBack();
  return Status::OK();
}

Status StoreInstance::removeLocked(std::string_view key) {
  // A store that refuses writes cannot tell that a key is gone: its index
  // may not hold what its files do.
  if (Status writable = checkWritable("delete"); !writable.ok()) return writable;
  if (!index_.contains(key)) return Status::OK();
  // A deletion record: value length 0.
  if (Status appended = append(key, RecordValue{}); !appended.ok()) return appended;
  writtenBack_ = false;
  return Status::OK();
}

}  // namespace quorvi::kvstore
