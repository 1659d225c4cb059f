// StoreInstance encrypted paths: the content is one AES-128-CFB stream from the
// content start under the meta iv (the key bytes below meta version 2). Here:
// reading a value deciphered from its record, decoding deciphered content into
// the encrypted index (which keeps positions only, encrypted_index.h),
// the full write-back of an encrypted store and recrypt (adding, changing or
// removing the key by a full write-back).

#include "kvstore/store_instance.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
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

Status StoreInstance::recrypt(std::optional<std::string_view> key) {
  const std::string_view newKey = key.value_or(std::string_view{});
  const bool hasKey = !newKey.empty();  // an empty key means no key
  Lock lock(mutex_);
  const WipeDeciphered wipe{encIndex_};
  ScopedProcessLock exclusive(exclusiveLock_);
  if (Status locked = lockFailure(exclusive, "recrypt"); !locked.ok()) return locked;
  (void)reloadIfChanged();
  // Rewriting a store whose content did not decode would start from its empty
  // index and drop every record.
  if (Status writable = checkWritable("recrypt"); !writable.ok()) return writable;
  if (cipher_ && hasKey && cipher_->keyAsReported() == newKey) return Status::OK();
  if (!cipher_ && !hasKey) return Status::OK();
  if (!hasKey) {
    KV_LOG_INFO("reKey to no aes key");
    writtenBack_ = false;
    recryptCipher_ = nullptr;
    const Status rewritten = compact(false, CipherChoice::kNone, nullptr);
    recryptCipher_.reset();
    if (!rewritten.ok()) {
      dropCache(false);
      return rewritten;
    }
    dropCache(false);
    cipher_.reset();
    refreshKeyCheck();
    return Status::OK();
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
    Status status = Status::InvalidArgument("[" + identifier_ + "] cannot set up the new cipher: " + e.what());
    KV_LOG_ERROR("%s", status.message().c_str());
    return status;
  }
  writtenBack_ = false;
  recryptCipher_ = &*fresh;
  const Status rewritten = compact(false, CipherChoice::kNew, &*fresh);
  recryptCipher_.reset();
  if (!rewritten.ok()) {
    // The store keeps its key; what the rewrite renumbered is read again.
    dropCache(false);
    return rewritten;
  }
  dropCache(false);
  cipher_ = std::move(fresh);
  streamVector_ = cipher_->keyBytes();
  refreshKeyCheck();
  return Status::OK();
}

namespace {

// The first 8 bytes of AES-128(key, iv XOR the check constant): the first
// key-stream block of a stream that starts at that vector. The content's own
// stream starts at the iv itself, so the check gives away none of it.
std::array<std::uint8_t, format::kKeyCheckValueSize> keyCheckValue(const ContentCipher& cipher,
                                                                   const CipherBlock& iv) {
  CipherBlock vector;
  for (std::size_t i = 0; i < vector.size(); ++i) {
    vector[i] = static_cast<std::uint8_t>(iv[i] ^ static_cast<std::uint8_t>(format::kKeyCheckConstant[i]));
  }
  ContentCipher probe = cipher.copyAt(CipherState{});
  probe.resetToVector(vector);
  CipherBlock block{};
  probe.encipher(block);
  std::array<std::uint8_t, format::kKeyCheckValueSize> value;
  std::copy_n(block.begin(), value.size(), value.begin());
  wipeBytes(block);
  return value;
}

}  // namespace

void StoreInstance::writeKeyCheck() {
  if (!metaFile_.valid() || metaFile_.size() < format::kKeyCheckEnd) return;
  std::uint8_t* p = metaFile_.data();
  // The check is made aside first (iv and value, the bytes after the magic);
  // a check that cannot be made is none rather than a wrong one: readers then
  // take the key as given.
  std::array<std::uint8_t, format::kKeyCheckEnd - format::kKeyCheckIvOffset> check{};
  const ContentCipher* writing = recryptCipher_ ? *recryptCipher_ : (cipher_ ? &*cipher_ : nullptr);
  bool made = writing != nullptr && meta_.version >= format::kMetaVersionIv;
  if (made) {
    std::copy(meta_.iv.begin(), meta_.iv.end(), check.begin());
    try {
      const auto value = keyCheckValue(*writing, meta_.iv);
      std::copy(value.begin(), value.end(), check.begin() + format::kMetaIvSize);
    } catch (const std::exception& e) {
      KV_LOG_ERROR("[%s] no key check written: %s", identifier_.c_str(), e.what());
      made = false;
      check.fill(0);
    }
  }
  // A process killed at any instruction of this must leave the check before,
  // no check, or the check after. The check counts only with its magic, so
  // the magic goes first and comes back last: the meta record above already
  // names the new iv, and the old magic over a new iv beside an old value
  // would refuse the very key the content is written under.
  storeU32(p + format::kKeyCheckOffset, 0);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::copy(check.begin(), check.end(), p + format::kKeyCheckIvOffset);
  if (!made) return;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  storeU32(p + format::kKeyCheckOffset, format::kKeyCheckMagic);
}

void StoreInstance::refreshKeyCheck() {
  // A recrypt that had nothing to rewrite (an empty store already at its
  // expected capacity) wrote no meta record: the check still names the key
  // before.
  if (!metaFile_.valid()) return;
  meta_ = readMetaFile();
  writeKeyCheck();
}

bool StoreInstance::keyCheckRefuses() const {
  // While recrypt rewrites the store, the check is the new cipher's.
  const ContentCipher* reading = recryptCipher_ ? *recryptCipher_ : (cipher_ ? &*cipher_ : nullptr);
  if (reading == nullptr || !metaFile_.valid() || metaFile_.size() < format::kKeyCheckEnd) return false;
  if (meta_.version < format::kMetaVersionIv) return false;
  const std::uint8_t* p = metaFile_.data();
  if (loadU32(p + format::kKeyCheckOffset) != format::kKeyCheckMagic) return false;
  // A check made under another iv is stale: a writer that does not keep the
  // check rewrote the content (or finished a write-back) since.
  if (!std::equal(meta_.iv.begin(), meta_.iv.end(), p + format::kKeyCheckIvOffset)) return false;
  try {
    const auto value = keyCheckValue(*reading, meta_.iv);
    return !std::equal(value.begin(), value.end(), p + format::kKeyCheckValueOffset);
  } catch (const std::exception& e) {
    KV_LOG_ERROR("[%s] key check not computed: %s", identifier_.c_str(), e.what());
    return false;
  }
}

std::span<const std::uint8_t> StoreInstance::encryptedValue(const IndexEntry& entry) {
  return EncryptedIndex::valueIn(encIndex_.record(entry), entry);
}

Status StoreInstance::decodeEncryptedInto(EncryptedIndex& index, std::span<const std::uint8_t> plain,
                                          std::size_t base, bool atStart) {
  // Keys met again are compared in the deciphered bytes at hand.
  index.lendPlain(plain, base);
  Status decoded = recordStep("decode fail", [&] {
    decodeRecords(plain, 0, atStart, [&](std::string_view key, const IndexEntry& record) {
      if (record.valueLength == 0) {
        index.erase(key);
        return;
      }
      IndexEntry entry = record;
      entry.position = static_cast<std::uint32_t>(base + record.position);
      index.put(key, entry);
    });
  });
  index.endLend();
  return decoded;
}

Status StoreInstance::rewriteEncrypted(const Prepared& prepared, ContentCipher* writing, bool syncWanted) {
  auto content = contentArea();
  const std::span<const std::uint8_t> stream = content.first(actualSize_);
  std::optional<CipherBlock> iv;
  if (writing != nullptr) {
    iv = drawVector();
    if (!iv) return Status::IoError("draw a vector for", identifier_, EIO);
  }
  // Long values travel as runs of adjacent records, deciphered with the old
  // stream; short ones are encoded anew behind them. Both in the order of
  // their positions.
  std::vector<IndexEntry*> runs;
  std::vector<IndexEntry*> shorts;
  encIndex_.forEach([&](IndexEntry& entry) { (isShortValue(entry.valueLength) ? shorts : runs).push_back(&entry); });
  const auto byPosition = [](const IndexEntry* a, const IndexEntry* b) { return a->position < b->position; };
  std::sort(runs.begin(), runs.end(), byPosition);
  std::sort(shorts.begin(), shorts.end(), byPosition);
  const std::size_t n = prepared.holderLength;
  // The new content is built aside, in plain form, and enciphered in one pass.
  std::vector<std::uint8_t> rebuilt(prepared.size);
  auto out = std::span<std::uint8_t>(rebuilt);
  std::size_t target = n;
  for (std::size_t i = 0; i < runs.size();) {
    const std::size_t source = runs[i]->position;
    std::size_t length = runs[i]->recordLength();
    std::size_t j = i + 1;
    while (j < runs.size() && runs[j]->position == source + length) length += runs[j++]->recordLength();
    cipher_->decipherRange(stream, streamVector_, source, out.subspan(target, length));
    target += length;
    i = j;
  }
  RecordWriter memory(out.subspan(target, prepared.memoryLength));
  std::vector<IndexEntry> moved;
  moved.reserve(shorts.size());
  for (const IndexEntry* entry : shorts) {
    const auto record = encIndex_.record(*entry);
    const std::size_t at = target + memory.position();
    encodeRecord(memory, EncryptedIndex::keyIn(record, *entry), RecordValue{EncryptedIndex::valueIn(record, *entry)});
    IndexEntry next = *entry;
    next.position = static_cast<std::uint32_t>(at);
    next.headerLength = static_cast<std::uint16_t>(recordHeaderLength(entry->keyLength, entry->valueLength));
    moved.push_back(next);
  }
  encIndex_.wipe();
  // Every record is read: the entries take their new places.
  std::size_t offset = n;
  for (IndexEntry* entry : runs) {
    entry->position = static_cast<std::uint32_t>(offset);
    offset += entry->recordLength();
  }
  for (std::size_t i = 0; i < shorts.size(); ++i) *shorts[i] = moved[i];
  RecordWriter holder(rebuilt);
  holder.writeVarint32(randomSizeHolder(n));
  if (writing != nullptr) {
    writing->resetToVector(*iv);
    writing->encipher(out);
  }
  if (writing == &*cipher_) streamVector_ = *iv;
  return installRebuiltContent(rebuilt, iv ? &*iv : nullptr, !encIndex_.empty(), syncWanted);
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
