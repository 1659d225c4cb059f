// StoreInstance encrypted paths: the content is one AES-128-CFB stream from the
// content start under the meta iv (the key bytes below meta version 2). Every
// step that differs between a plain and an encrypted store chooses here, so
// that loading, appending and writing back read the same for both: decoding
// content (deciphered through a window into the encrypted index, which keeps
// positions only, encrypted_index.h), the layout of a full write-back and the
// rebuilding of the content (the encrypted write-back deciphers its runs and
// enciphers the new content under a fresh vector), the vector new content
// starts its stream at, and recrypt (adding, changing or removing the key by a
// full write-back). Appends and single-key rewrites go through the cipher
// stream (cipher_stream.h).

#include "kvstore/store_instance.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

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

StoreInstance::Prepared StoreInstance::prepare() const {
  if (!stream_.active()) return preparePlain();
  Prepared prepared;
  // Every full write-back gives the content a fresh vector (and a store still
  // streaming under its key bytes, below meta version 2, its first one): it is
  // always rebuilt.
  prepared.freshVector = true;
  // Long values move as they are; short ones are encoded anew, behind them.
  std::size_t first = SIZE_MAX;
  std::size_t moved = 0;
  std::size_t memoryLength = 0;
  index_.encrypted().forEach([&](const IndexEntry& entry) {
    if (isShortValue(entry.valueLength)) {
      memoryLength += recordLength(entry.keyLength, entry.valueLength);
    } else {
      first = std::min<std::size_t>(first, entry.position);
      moved += entry.recordLength();
    }
  });
  prepared.holderLength = (first == 1 || first == 2 || first == 3 || first == 5) ? first : 4;
  prepared.memoryLength = memoryLength;
  prepared.size = prepared.holderLength + moved + memoryLength;
  return prepared;
}

Status StoreInstance::vectorFor(NewContent content, std::optional<CipherBlock>& iv) const {
  iv.reset();
  if (!stream_.active()) return Status::OK();
  if (content == NewContent::kEmptied && metaFile_.record().version >= format::kMetaVersionIv) return Status::OK();
  iv = drawVector();
  if (!iv) return Status::IoError("draw a vector for", identifier_, EIO);
  return Status::OK();
}

Status StoreInstance::rebuildContent(const Prepared& prepared, CipherChoice choice, ContentCipher* newCipher,
                                     bool syncWanted) {
  if (stream_.active()) {
    ContentCipher* writing = choice == CipherChoice::kKeep ? &stream_.cipher()
                             : choice == CipherChoice::kNew ? newCipher
                                                            : nullptr;
    return rewriteEncrypted(prepared, writing, syncWanted);
  }
  if (choice != CipherChoice::kNew) return rewritePlain(prepared, syncWanted);
  // A plain store enciphered under its first key. Positions stay as they were:
  // the store is loaded anew right after.
  const std::optional<CipherBlock> iv = drawVector();
  if (!iv) return Status::IoError("draw a vector for", identifier_, EIO);
  std::vector<std::uint8_t> rebuilt(prepared.size);
  buildPlainContent(rebuilt, false);
  RecordWriter holder(rebuilt);
  holder.writeVarint32(randomSizeHolder(format::kPlainSizeHolderLength));
  newCipher->resetToVector(*iv);
  newCipher->encipher(rebuilt);
  return installRebuiltContent(rebuilt, &*iv, !index_.empty(), syncWanted);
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

Status StoreInstance::decodeRange(std::size_t start, bool atStart, bool greedy) {
  if (!stream_.active()) return decodePlainRange(start, atStart, greedy);
  // The range is deciphered in stream order through a small window, so that
  // the deciphered bytes are indexed while still in cache; afterwards the
  // store's cipher stands at the content end, where the next append
  // continues. The index keeps positions only.
  const CipherState before = stream_.cipher().saveState();
  const auto content = std::span<const std::uint8_t>(dataLog_.content().first(dataLog_.actualSize()));
  try {
    if (greedy) {
      if (decodeThroughWindow(index_.encrypted(), stream_.cipher(), content, start, atStart)) return Status::OK();
    } else {
      EncryptedIndex fresh(dataLog_.file(), stream_.slot(), stream_.vector());
      if (decodeThroughWindow(fresh, stream_.cipher(), content, start, atStart)) {
        index_.encrypted() = std::move(fresh);
        return Status::OK();
      }
    }
  } catch (const RecordError&) {
    // Taken again below, where it is reported.
  }
  // A record that does not decode: the range is deciphered again whole, from
  // where the stream stood, and walked in one piece, which reports the failure
  // and keeps the records before it as the load always has. Applying those
  // records a second time changes nothing: an index holds the last record of
  // each key.
  stream_.cipher().restoreState(before);
  const std::size_t length = dataLog_.actualSize() - start;
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(length);
  const std::span<std::uint8_t> plain(buffer.get(), length);
  const WipeOnExit wipe(plain);
  stream_.cipher().decipher(dataLog_.content().data() + start, plain.data(), length);
  if (greedy) return decodeEncryptedInto(index_.encrypted(), plain, start, atStart);
  EncryptedIndex fresh(dataLog_.file(), stream_.slot(), stream_.vector());
  fresh.reserve(countRecords(plain, 0, atStart));
  if (Status decoded = decodeEncryptedInto(fresh, plain, start, atStart); !decoded.ok()) return decoded;
  index_.encrypted() = std::move(fresh);
  return Status::OK();
}

void StoreInstance::resetCipherToMeta() { stream_.resetTo(metaFile_.record()); }

}  // namespace quorvi::kvstore
