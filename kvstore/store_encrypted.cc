// StoreInstance encrypted paths: the content is one AES-128-CFB stream from the
// content start under the meta iv (the key bytes below meta version 2). Here:
// reading a value deciphered from its record, decoding deciphered content into
// the encrypted index (which keeps positions only, encrypted_index.h),
// the full write-back of an encrypted store and recrypt (adding, changing or
// removing the key by a full write-back).

#include "kvstore/store_instance.h"

#include <algorithm>
#include <array>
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
  const Scope scope(*this, Access::kWrite, "recrypt");
  if (!scope.held()) return scope.status();
  (void)reloadIfChanged();
  // Rewriting a store whose content did not decode would start from its empty
  // index and drop every record.
  if (Status writable = checkWritable("recrypt"); !writable.ok()) return writable;
  if (hasKey && stream_.hasKey(newKey)) return Status::OK();
  if (!stream_.active() && !hasKey) return Status::OK();
  if (!hasKey) {
    KV_LOG_INFO("reKey to no aes key");
    writtenBack_ = false;
    stream_.beginRecrypt(nullptr);
    const Status rewritten = compact(false, CipherChoice::kNone, nullptr);
    stream_.endRecrypt();
    if (!rewritten.ok()) {
      dropCache(false);
      return rewritten;
    }
    dropCache(false);
    stream_.remove();
    refreshKeyCheck();
    return Status::OK();
  }
  if (stream_.active()) {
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
  stream_.beginRecrypt(&*fresh);
  const Status rewritten = compact(false, CipherChoice::kNew, &*fresh);
  stream_.endRecrypt();
  if (!rewritten.ok()) {
    // The store keeps its key; what the rewrite renumbered is read again.
    dropCache(false);
    return rewritten;
  }
  dropCache(false);
  stream_.replace(std::move(*fresh));
  refreshKeyCheck();
  return Status::OK();
}

void StoreInstance::refreshKeyCheck() {
  // A recrypt that had nothing to rewrite (an empty store already at its
  // expected capacity) wrote no meta record: the check still names the key
  // before.
  if (!metaFile_.valid()) return;
  metaFile_.reloadRecord();
  metaFile_.writeKeyCheck(keyCipher());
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
  auto content = dataLog_.content();
  const std::span<const std::uint8_t> stream = content.first(dataLog_.actualSize());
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
  index_.encrypted().forEach([&](IndexEntry& entry) { (isShortValue(entry.valueLength) ? shorts : runs).push_back(&entry); });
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
    stream_.cipher().decipherRange(stream, stream_.vector(), source, out.subspan(target, length));
    target += length;
    i = j;
  }
  RecordWriter memory(out.subspan(target, prepared.memoryLength));
  std::vector<IndexEntry> moved;
  moved.reserve(shorts.size());
  for (const IndexEntry* entry : shorts) {
    const auto record = index_.encrypted().record(*entry);
    const std::size_t at = target + memory.position();
    encodeRecord(memory, EncryptedIndex::keyIn(record, *entry), RecordValue{EncryptedIndex::valueIn(record, *entry)});
    IndexEntry next = *entry;
    next.position = static_cast<std::uint32_t>(at);
    next.headerLength = static_cast<std::uint16_t>(recordHeaderLength(entry->keyLength, entry->valueLength));
    moved.push_back(next);
  }
  index_.encrypted().wipe();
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
  if (writing == &stream_.cipher()) stream_.restartedAt(*iv);
  return installRebuiltContent(rebuilt, iv ? &*iv : nullptr, !index_.encrypted().empty(), syncWanted);
}

void StoreInstance::resetCipherToMeta() { stream_.resetTo(metaFile_.record()); }

}  // namespace quorvi::kvstore
