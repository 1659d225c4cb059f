// StoreInstance encrypted paths: the content is one AES-128-CFB stream from the
// content start under the meta iv (the key bytes below meta version 2). Here:
// reading an offset-held value through a copy of the cipher, the cipher state
// at a content offset, decoding deciphered content into the encrypted index,
// the full write-back of an encrypted store and recrypt (adding, changing or
// removing the key by a full write-back).

#include "kvstore/store_instance.h"

#include <algorithm>
#include <cstring>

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

bool StoreInstance::recrypt(std::optional<std::string_view> key) {
  const std::string_view newKey = key.value_or(std::string_view{});
  const bool hasKey = !newKey.empty();  // an empty key means no key
  Lock lock(mutex_);
  ScopedProcessLock exclusive(exclusiveLock_);
  reloadIfChanged();
  if (!dataFile_.valid()) {
    KV_LOG_WARNING("[%s] file not valid", identifier_.c_str());
    return false;
  }
  if (cipher_ && hasKey && cipher_->keyAsReported() == newKey) return true;
  if (!cipher_ && !hasKey) return true;
  // Rewriting a store whose content did not decode would start from its empty
  // index and drop every record.
  if (refuseWrite("recrypt")) return false;
  if (!hasKey) {
    KV_LOG_INFO("reKey to no aes key");
    writtenBack_ = false;
    if (!compact(false, CipherChoice::kNone, nullptr)) return false;
    dropCache(false);
    cipher_.reset();
    return true;
  }
  if (cipher_) {
    KV_LOG_INFO("reKey with new aes key");
  } else {
    KV_LOG_INFO("reKey to a aes key");
  }
  std::optional<ContentCipher> fresh;
  try {
    fresh.emplace(asBytes(newKey));
  } catch (const std::exception& e) {
    KV_LOG_ERROR("[%s] cannot set up the new cipher: %s", identifier_.c_str(), e.what());
    return false;
  }
  writtenBack_ = false;
  if (!compact(false, CipherChoice::kNew, &*fresh)) return false;
  dropCache(false);
  cipher_ = std::move(fresh);
  streamVector_ = cipher_->keyBytes();
  return true;
}

std::span<const std::uint8_t> StoreInstance::valueOf(const EncryptedIndexEntry& entry) {
  if (entry.memoryHeld) return encIndex_.heldValue(entry);
  // A copy of the cipher at the record's first byte: the store's own cipher
  // keeps standing at the content end for the next append.
  ContentCipher reader = cipher_->copyAt(stateAt(entry.position));
  readScratch_.resize(entry.recordLength());
  reader.decipher(contentArea().data() + entry.position, readScratch_.data(), readScratch_.size());
  return std::span<const std::uint8_t>(readScratch_).subspan(std::size_t{entry.prefixLength} + entry.keyLength);
}

CipherState StoreInstance::stateAt(std::size_t position) {
  // At a block boundary the register holds the previous enciphered block (or
  // the vector at the content start), not yet run through AES; inside a block,
  // a copy deciphers the bytes since the boundary to reach the position.
  const std::size_t boundary = position - position % kCipherBlockSize;
  CipherState state;
  if (boundary == 0) {
    state.feedback = streamVector_;
  } else {
    std::memcpy(state.feedback.data(), contentArea().data() + boundary - kCipherBlockSize, kCipherBlockSize);
  }
  if (boundary == position) return state;
  ContentCipher copy = cipher_->copyAt(state);
  std::uint8_t scratch[kCipherBlockSize];
  copy.decipher(contentArea().data() + boundary, scratch, position - boundary);
  return copy.saveState();
}

bool StoreInstance::decodeEncryptedInto(EncryptedIndex& index, std::span<const std::uint8_t> plain, std::size_t base,
                                        bool atStart) {
  return recordStep("decode fail", [&] {
    decodeRecords(plain, 0, atStart, [&](std::string_view key, const IndexEntry& record) {
      if (record.valueLength == 0) {
        index.erase(key);
        return;
      }
      if (isMemoryHeld(record.valueLength)) {
        index.putHeld(key, plain.subspan(record.valueOffset(), record.valueLength));
        return;
      }
      index.putOffsetHeld(key, static_cast<std::uint32_t>(base + record.position),
                          static_cast<std::uint8_t>(record.headerLength - record.keyLength), record.valueLength);
    });
  });
}

bool StoreInstance::rewriteEncrypted(const Prepared& prepared, ContentCipher* writing, bool syncWanted) {
  auto content = contentArea();
  std::optional<CipherBlock> iv;
  if (writing != nullptr) {
    iv = drawVector();
    if (!iv) return false;
  }
  std::vector<EncryptedIndexEntry*> sorted;
  encIndex_.forEach([&](std::string_view, EncryptedIndexEntry& entry) {
    if (!entry.memoryHeld) sorted.push_back(&entry);
  });
  std::sort(sorted.begin(), sorted.end(), [](const EncryptedIndexEntry* a, const EncryptedIndexEntry* b) {
    return a->position < b->position;
  });
  const std::size_t n = prepared.holderLength;
  // The new content is built aside: the offset-held records as runs,
  // deciphered with the old stream, then the size holder, the enciphering under
  // the writing cipher and the memory-held records.
  std::vector<std::uint8_t> rebuilt(prepared.size);
  std::size_t target = n;
  for (std::size_t i = 0; i < sorted.size();) {
    const std::size_t source = sorted[i]->position;
    std::size_t length = sorted[i]->recordLength();
    const CipherState state = stateAt(source);
    std::size_t j = i + 1;
    while (j < sorted.size() && sorted[j]->position == source + length) length += sorted[j++]->recordLength();
    ContentCipher old = cipher_->copyAt(state);
    old.decipher(content.data() + source, rebuilt.data() + target, length);
    target += length;
    i = j;
  }
  RecordWriter holder(rebuilt);
  holder.writeVarint32(randomSizeHolder(n));
  auto out = std::span<std::uint8_t>(rebuilt);
  if (writing != nullptr) {
    writing->resetToVector(*iv);
    writing->encipher(out.first(n));
  }
  std::size_t offset = n;
  for (EncryptedIndexEntry* entry : sorted) {
    entry->position = static_cast<std::uint32_t>(offset);
    if (writing != nullptr) writing->encipher(out.subspan(offset, entry->recordLength()));
    offset += entry->recordLength();
  }
  // The memory-held records follow, written straight from the index.
  RecordWriter memory(out.subspan(offset, prepared.memoryLength));
  encIndex_.forEach([&](std::string_view key, const EncryptedIndexEntry& entry) {
    if (!entry.memoryHeld) return;
    encodeRecord(memory, key, RecordValue{encIndex_.heldValue(entry)});
  });
  if (writing != nullptr) writing->encipher(out.subspan(offset, prepared.memoryLength));
  if (writing == &*cipher_) streamVector_ = *iv;
  installRebuiltContent(rebuilt, iv ? &*iv : nullptr, !encIndex_.empty(), syncWanted);
  return true;
}

void StoreInstance::resetCipherToMeta() {
  if (!cipher_) return;
  if (meta_.version >= format::kMetaVersionIv) {
    cipher_->resetToVector(meta_.iv);
    streamVector_ = meta_.iv;
  } else {
    cipher_->resetToKey();
    streamVector_ = cipher_->keyBytes();
  }
}

}  // namespace quorvi::kvstore
