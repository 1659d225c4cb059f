#include "kvstore/store_instance.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <ctime>

#include "kvstore/crc32.h"
#include "kvstore/kv_log.h"
#include "kvstore/kvstore_format.h"
#include "kvstore/record_decoder.h"
#include "kvstore/record_writer.h"
#include "kvstore/store_hooks.h"
#include "kvstore/varint.h"

namespace quorvi::kvstore {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr std::uint64_t kMaxContent = 0xffffffffull;

std::uint32_t nowSeconds() { return static_cast<std::uint32_t>(std::time(nullptr)); }

std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs a step that encodes or decodes records: a RecordError is logged with its
// own message, anything else with `failure`; either way the step fails.
template <class Step>
bool recordStep(const char* failure, Step&& step) {
  try {
    step();
    return true;
  } catch (const RecordError& e) {
    KV_LOG_ERROR("%s", e.what());
  } catch (...) {
    KV_LOG_ERROR("%s", failure);
  }
  return false;
}

}  // namespace

StoreInstance::StoreInstance(StoreConfig config)
    : identifier_(std::move(config.identifier)),
      rootDirectory_(std::move(config.rootDirectory)),
      multiProcess_((static_cast<unsigned>(config.mode) & 2u) != 0),
      expectedCapacity_(roundToPages(config.expectedCapacity)),
      writeBackPath_(config.dataPath + kWriteBackSuffix),
      dataFile_(config.dataPath, config.expectedCapacity),
      metaFile_(config.dataPath + format::kMetaSuffix, 0),
      fileLock_(metaFile_.descriptor()),
      sharedLock_(fileLock_, LockKind::kShared, multiProcess_),
      exclusiveLock_(fileLock_, LockKind::kExclusive, multiProcess_) {
  meta_.version = 1;
  if (config.encryptionKey && !config.encryptionKey->empty()) {
    cipher_.emplace(asBytes(*config.encryptionKey));
    streamVector_ = cipher_->keyBytes();
  }
}

StoreInstance::~StoreInstance() = default;

std::optional<CipherBlock> StoreInstance::drawVector() const {
  try {
    return freshVector();
  } catch (const std::exception& e) {
    KV_LOG_ERROR("[%s] no fresh vector: %s", identifier_.c_str(), e.what());
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Writes

bool StoreInstance::setBoolean(std::string_view key, bool value) {
  const std::uint8_t byte = value ? 1 : 0;
  return setValue(key, ValueSpec{std::span(&byte, 1), false});
}

bool StoreInstance::setNumber(std::string_view key, double value) {
  std::uint8_t bytes[8];
  storeU64(bytes, std::bit_cast<std::uint64_t>(value));
  return setValue(key, ValueSpec{std::span(bytes, 8), false});
}

bool StoreInstance::setString(std::string_view key, std::string_view utf8) {
  return setValue(key, ValueSpec{asBytes(utf8), true});
}

bool StoreInstance::setBuffer(std::string_view key, std::span<const std::uint8_t> bytes) {
  return setValue(key, ValueSpec{bytes, true});
}

bool StoreInstance::setRaw(std::string_view key, std::span<const std::uint8_t> value) {
  if (value.empty()) return false;  // an empty value would read as a deletion
  return setValue(key, ValueSpec{value, false});
}

bool StoreInstance::refuseWrite(const char* operation) const {
  if (!decodeFailed_) return false;
  KV_LOG_ERROR("[%s] %s refused: the content verified but did not decode; clear the store to write again",
               identifier_.c_str(), operation);
  return true;
}

StoreInstance::RecordShape StoreInstance::shapeOf(std::string_view key, const ValueSpec& value) const {
  RecordShape shape;
  std::size_t v = value.payload.size();
  if (value.wrapped) v += varint32Size(static_cast<std::uint32_t>(std::min<std::size_t>(v, kMaxContent)));
  if (expiryOn_) v += format::kExpireStampSize;
  shape.valueLength = v;
  const auto k = static_cast<std::uint32_t>(std::min<std::size_t>(key.size(), kMaxContent));
  const auto vv = static_cast<std::uint32_t>(std::min<std::size_t>(v, kMaxContent));
  shape.headerLength = varint32Size(k) + key.size() + varint32Size(vv);
  shape.length = shape.headerLength + v;
  return shape;
}

void StoreInstance::writeRecord(std::span<std::uint8_t> content, std::size_t position, std::string_view key,
                                const ValueSpec& value, const RecordShape& shape) const {
  RecordWriter writer(content, position);
  writer.writeBytes(key);
  writer.writeVarint32(static_cast<std::uint32_t>(shape.valueLength));
  if (value.wrapped) writer.writeVarint32(static_cast<std::uint32_t>(value.payload.size()));
  writer.writeRaw(value.payload);
  if (expiryOn_) writer.writeFixed32(0);  // never expires
}

void StoreInstance::indexRecord(std::string_view key, std::size_t position, const RecordShape& shape) {
  if (!cipher_) {
    IndexEntry entry;
    entry.headerLength = static_cast<std::uint16_t>(shape.headerLength);
    entry.keyLength = static_cast<std::uint16_t>(key.size());
    entry.valueLength = static_cast<std::uint32_t>(shape.valueLength);
    entry.position = static_cast<std::uint32_t>(position);
    index_.put(key, entry);
    return;
  }
  if (isMemoryHeld(shape.valueLength)) {
    encIndex_.putHeld(key, contentArea().subspan(position + shape.headerLength, shape.valueLength));
    return;
  }
  encIndex_.putOffsetHeld(key, static_cast<std::uint32_t>(position),
                          static_cast<std::uint8_t>(shape.headerLength - key.size()),
                          static_cast<std::uint32_t>(shape.valueLength));
}

bool StoreInstance::setValue(std::string_view key, const ValueSpec& value) {
  if (key.empty()) return false;
  Lock lock(mutex_);
  ScopedProcessLock exclusive(exclusiveLock_);
  reloadIfChanged();
  if (refuseWrite("set")) return false;
  const RecordShape shape = shapeOf(key, value);
  if (shape.headerLength > kMaxHeaderLength || key.size() > kMaxHeaderLength ||
      shape.valueLength > 0x7fffffffu || shape.length > kMaxContent - format::kHeaderSize) {
    KV_LOG_ERROR("[%s] record of key length %zu and value length %zu exceeds the supported size",
                 identifier_.c_str(), key.size(), shape.valueLength);
    return false;
  }
  const std::size_t count = indexSize();
  const bool alone = !multiProcess_ && ((count == 1 && indexContains(key)) || (count == 0 && actualSize_ != 0));
  if (!(alone ? rewriteFromStart(key, value) : append(key, value))) return false;
  writtenBack_ = false;
  return true;
}

bool StoreInstance::append(std::string_view key, const ValueSpec& value) {
  const RecordShape shape = shapeOf(key, value);
  ScopedProcessLock exclusive(exclusiveLock_);
  if (!ensureSpace(shape.length) || !dataFile_.valid()) return false;
  const std::uint32_t position = actualSize_;
  if (!recordStep("append fail", [&] { writeRecord(contentArea(), position, key, value, shape); })) return false;
  // Index the plain bytes first (memory-held values are kept deciphered),
  // then encipher the record in place, continuing the stream.
  indexRecord(key, position, shape);
  if (cipher_) cipher_->encipher(contentArea().subspan(position, shape.length));
  crc_ = extendCrc32(crc_, contentArea().subspan(position, shape.length));
  commitSizeAndDigest(static_cast<std::uint32_t>(position + shape.length), crc_, nullptr, false);
  return true;
}

bool StoreInstance::rewriteFromStart(std::string_view key, const ValueSpec& value) {
  const RecordShape shape = shapeOf(key, value);
  if (!dataFile_.valid()) {
    KV_LOG_WARNING("[%s] file not valid", identifier_.c_str());
    return false;
  }
  if (shape.length + 8 > dataFile_.size()) return append(key, value);
  const std::size_t holder = format::kPlainSizeHolderLength;
  const auto newSize = static_cast<std::uint32_t>(holder + shape.length);
  // The new content is built aside first: the data file keeps its old content
  // until the write-back copy holds the new one.
  std::vector<std::uint8_t> plain(newSize);
  const bool written = recordStep("append fail", [&] {
    RecordWriter writer(plain);
    writer.writeVarint32(randomSizeHolder(holder));
    writeRecord(plain, holder, key, value, shape);
  });
  if (!written) return false;
  std::vector<std::uint8_t> stored = plain;
  std::optional<CipherBlock> iv;
  std::optional<ContentCipher> writing;
  if (cipher_) {
    // The rewritten content gets a stream of its own: reusing the old vector
    // would encipher different bytes with the same key stream.
    iv = drawVector();
    if (!iv) return false;
    writing.emplace(*cipher_);
    writing->resetToVector(*iv);
    writing->encipher(stored);
  }
  const std::uint32_t storedDigest = crc32Of(stored);
  beginWriteBack(stored, storedDigest, iv ? &*iv : nullptr, false, false);
  auto content = contentArea();
  std::memcpy(content.data(), plain.data(), plain.size());
  index_.clear();
  encIndex_.clear();
  undecodedBytes_ = false;
  indexRecord(key, holder, shape);  // memory-held values are taken from the plain bytes
  if (cipher_) {
    std::memcpy(content.data(), stored.data(), stored.size());
    *cipher_ = *writing;
    streamVector_ = *iv;
  }
  commitSizeAndDigest(newSize, storedDigest, iv ? &*iv : nullptr, false);
  endWriteBack();
  return true;
}

bool StoreInstance::remove(std::string_view key) {
  if (key.empty()) return true;
  Lock lock(mutex_);
  ScopedProcessLock exclusive(exclusiveLock_);
  reloadIfChanged();
  return removeLocked(key);
}

bool StoreInstance::removeLocked(std::string_view key) {
  if (!indexContains(key)) return true;
  if (refuseWrite("delete")) return false;
  // A deletion record: the key and a value length of 0.
  const std::size_t length = varint32Size(static_cast<std::uint32_t>(key.size())) + key.size() + 1;
  ScopedProcessLock exclusive(exclusiveLock_);
  if (!ensureSpace(length) || !dataFile_.valid()) return false;
  const std::uint32_t position = actualSize_;
  const bool written = recordStep("delete fail", [&] {
    RecordWriter writer(contentArea(), position);
    writer.writeBytes(key);
    writer.writeVarint32(0);
  });
  if (!written) return false;
  if (cipher_) cipher_->encipher(contentArea().subspan(position, length));
  crc_ = extendCrc32(crc_, contentArea().subspan(position, length));
  commitSizeAndDigest(static_cast<std::uint32_t>(position + length), crc_, nullptr, false);
  indexErase(key);
  writtenBack_ = false;
  return true;
}

bool StoreInstance::removeKeys(std::span<const std::string_view> keys) {
  Lock lock(mutex_);
  ScopedProcessLock exclusive(exclusiveLock_);
  reloadIfChanged();
  if (keys.size() == 1) return keys[0].empty() || removeLocked(keys[0]);
  bool anyPresent = false;
  for (std::string_view key : keys) anyPresent = anyPresent || indexContains(key);
  if (!anyPresent) return true;
  if (refuseWrite("delete")) return false;
  for (std::string_view key : keys) indexErase(key);
  writtenBack_ = false;
  return compact(false);
}

void StoreInstance::clearAll() {
  Lock lock(mutex_);
  clearAllLocked(false);
}

void StoreInstance::clearAllLocked(bool keepSpace) {
  KV_LOG_INFO("cleaning all key-values from [%s]", identifier_.c_str());
  ScopedProcessLock exclusive(exclusiveLock_);
  reloadIfChanged();
  if (!dataFile_.valid()) {
    KV_LOG_WARNING("[%s] file not valid", identifier_.c_str());
    return;
  }
  if (dataFile_.size() == expectedCapacity_ && actualSize_ == 0) {
    KV_LOG_INFO("nothing to clear for [%s]", identifier_.c_str());
    return;
  }
  const std::optional<CipherBlock> drawn = drawVector();
  if (!drawn) return;
  const CipherBlock iv = *drawn;
  // The empty content is committed before the file shrinks: shrinking first
  // would leave, until the commit, a file cut at the initial size under the old
  // meta record, and a crash there would bring back the older state its last
  // confirmed pair may still verify.
  if (cipher_) {
    cipher_->resetToVector(iv);
    streamVector_ = iv;
  }
  commitSizeAndDigest(0, 0, &iv, true);
  metaFile_.flush(true);
  if (!keepSpace && !dataFile_.truncate(expectedCapacity_) && !dataFile_.valid()) return;
  dropCache(keepSpace);
  loadStore();
}

void StoreInstance::trim() {
  Lock lock(mutex_);
  KV_LOG_INFO("prepare to trim %s", identifier_.c_str());
  ScopedProcessLock exclusive(exclusiveLock_);
  reloadIfChanged();
  if (!dataFile_.valid()) {
    KV_LOG_WARNING("[%s] file not valid", identifier_.c_str());
    return;
  }
  if (actualSize_ == 0) {
    clearAllLocked(false);
    return;
  }
  if (dataFile_.size() <= expectedCapacity_) return;
  if (refuseWrite("trim")) return;
  if (!compact(false)) return;
  const std::size_t oldSize = dataFile_.size();
  std::size_t newSize = oldSize;
  while (newSize > 2 * (std::size_t{actualSize_} + 4)) newSize /= 2;
  newSize = std::max(newSize, expectedCapacity_);
  if (newSize == oldSize) {
    KV_LOG_INFO("there's no need to trim %s with size %zu, actualSize %zu", identifier_.c_str(), oldSize,
                std::size_t{actualSize_});
    return;
  }
  KV_LOG_INFO("trimming %s from %zu to %zu, actualSize %zu", identifier_.c_str(), oldSize, newSize,
              std::size_t{actualSize_});
  if (!dataFile_.truncate(newSize)) return;
  if (multiProcess_) {
    // Other processes may have mapped the longer file; a new sequence makes them
    // map it again before they write past its new end.
    commitSizeAndDigest(actualSize_, crc_, nullptr, true);
  }
  KV_LOG_INFO("finish trim %s from %zu to %zu", identifier_.c_str(), oldSize, dataFile_.size());
}

void StoreInstance::sync(bool wait) {
  Lock lock(mutex_);
  syncLocked(wait);
}

void StoreInstance::syncLocked(bool wait) {
  KV_LOG_INFO("[%s] sync requested, wait %d", identifier_.c_str(), wait ? 1 : 0);
  if (needsLoad_ || !dataFile_.valid()) return;
  ScopedProcessLock exclusive(exclusiveLock_);
  dataFile_.flush(wait);
  metaFile_.flush(wait);
}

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

bool StoreInstance::encrypted() {
  Lock lock(mutex_);
  return cipher_.has_value();
}

// ---------------------------------------------------------------------------
// Reads

std::span<const std::uint8_t> StoreInstance::valueOf(const IndexEntry& entry) {
  return {dataFile_.data() + format::kHeaderSize + entry.valueOffset(), entry.valueLength};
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

bool StoreInstance::isExpired(std::span<const std::uint8_t> stored) const {
  if (!expiryOn_ || stored.size() < format::kExpireStampSize) return false;
  const std::uint32_t stamp = loadU32(stored.data() + stored.size() - format::kExpireStampSize);
  return stamp != 0 && nowSeconds() >= stamp;
}

std::optional<std::span<const std::uint8_t>> StoreInstance::storedValue(std::string_view key) {
  if (key.empty() || !dataFile_.valid()) return std::nullopt;
  if (cipher_) {
    const EncryptedIndexEntry* entry = encIndex_.find(key);
    if (entry == nullptr) return std::nullopt;
    return valueOf(*entry);
  }
  const IndexEntry* entry = index_.find(key);
  if (entry == nullptr) return std::nullopt;
  return valueOf(*entry);
}

std::optional<std::span<const std::uint8_t>> StoreInstance::findValue(std::string_view key) {
  auto stored = storedValue(key);
  if (!stored || !expiryOn_) return stored;
  if (stored->size() < format::kExpireStampSize) return std::nullopt;
  if (isExpired(*stored)) {
    KV_LOG_INFO("[%s] deleting an expired key, due date %u", identifier_.c_str(),
                loadU32(stored->data() + stored->size() - format::kExpireStampSize));
    const std::string copy(key);
    ScopedProcessLock exclusive(exclusiveLock_);
    removeLocked(copy);
    return std::nullopt;
  }
  return stored->first(stored->size() - format::kExpireStampSize);
}

namespace {
template <class T, class Decode>
std::optional<T> decodeValue(std::optional<std::span<const std::uint8_t>> bytes, Decode&& decode) {
  if (!bytes) return std::nullopt;
  std::optional<T> value;
  (void)recordStep("decode fail", [&] { value = decode(*bytes); });
  return value;
}
}  // namespace

std::optional<bool> StoreInstance::getBoolean(std::string_view key) {
  Lock lock(mutex_);
  ScopedProcessLock shared(sharedLock_);
  reloadIfChanged();
  return decodeValue<bool>(findValue(key), [](auto b) { return decodeBoolean(b); });
}

std::optional<double> StoreInstance::getNumber(std::string_view key) {
  Lock lock(mutex_);
  ScopedProcessLock shared(sharedLock_);
  reloadIfChanged();
  return decodeValue<double>(findValue(key), [](auto b) { return decodeNumber(b); });
}

std::optional<std::string> StoreInstance::getString(std::string_view key) {
  Lock lock(mutex_);
  ScopedProcessLock shared(sharedLock_);
  reloadIfChanged();
  auto text = decodeValue<std::string>(findValue(key), [](auto b) {
    auto wrapped = decodeWrapped(b);
    return std::string(reinterpret_cast<const char*>(wrapped.data()), wrapped.size());
  });
  if (text && !isValidUtf8(*text)) return std::nullopt;
  return text;
}

std::optional<std::vector<std::uint8_t>> StoreInstance::getBuffer(std::string_view key) {
  Lock lock(mutex_);
  ScopedProcessLock shared(sharedLock_);
  reloadIfChanged();
  return decodeValue<std::vector<std::uint8_t>>(findValue(key), [](auto b) {
    auto wrapped = decodeWrapped(b);
    return std::vector<std::uint8_t>(wrapped.begin(), wrapped.end());
  });
}

bool StoreInstance::getBuffer(std::string_view key, std::string* value) {
  Lock lock(mutex_);
  ScopedProcessLock shared(sharedLock_);
  reloadIfChanged();
  const auto bytes = decodeValue<std::span<const std::uint8_t>>(findValue(key), [](auto b) { return decodeWrapped(b); });
  if (!bytes) return false;
  value->assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return true;
}

std::optional<std::vector<std::uint8_t>> StoreInstance::getRaw(std::string_view key) {
  Lock lock(mutex_);
  ScopedProcessLock shared(sharedLock_);
  reloadIfChanged();
  auto bytes = findValue(key);
  if (!bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

bool StoreInstance::contains(std::string_view key) {
  Lock lock(mutex_);
  reloadIfChanged();
  if (key.empty() || !indexContains(key)) return false;
  if (!expiryOn_) return true;
  return findValue(key).has_value();  // deletes an expired key
}

std::vector<std::string> StoreInstance::allKeys() {
  Lock lock(mutex_);
  reloadIfChanged();
  std::vector<std::string> keys;
  keys.reserve(indexSize());
  if (cipher_) {
    encIndex_.forEach([&](std::string_view key, const EncryptedIndexEntry&) { keys.emplace_back(key); });
  } else {
    index_.forEach([&](const IndexEntry& entry) { keys.emplace_back(index_.keyOf(entry)); });
  }
  return keys;
}

std::size_t StoreInstance::count() {
  Lock lock(mutex_);
  reloadIfChanged();
  return indexSize();
}

std::size_t StoreInstance::actualSize() {
  Lock lock(mutex_);
  reloadIfChanged();
  return actualSize_;
}

std::size_t StoreInstance::fileSize() {
  Lock lock(mutex_);
  reloadIfChanged();
  return dataFile_.size();
}

MetaRecord StoreInstance::metaRecord() {
  Lock lock(mutex_);
  reloadIfChanged();
  return meta_;
}

bool StoreInstance::writesRefused() {
  Lock lock(mutex_);
  reloadIfChanged();
  return decodeFailed_;
}

// ---------------------------------------------------------------------------
// Growth and write-back

bool StoreInstance::dropExpiredEntries() {
  if (!expiryOn_ || !dataFile_.valid()) return false;
  const std::size_t before = indexSize();
  if (cipher_) {
    encIndex_.eraseIf([this](std::string_view, const EncryptedIndexEntry& entry) { return isExpired(valueOf(entry)); });
  } else {
    index_.eraseIf([this](const IndexEntry& entry) { return isExpired(valueOf(entry)); });
  }
  return indexSize() != before;
}

StoreInstance::Prepared StoreInstance::prepare() const {
  Prepared prepared;
  if (!cipher_) {
    prepared.size = format::kPlainSizeHolderLength;
    index_.forEach([&](const IndexEntry& entry) { prepared.size += entry.recordLength(); });
    return prepared;
  }
  std::size_t first = SIZE_MAX;
  std::size_t moved = 0;
  std::size_t memoryLength = 0;
  encIndex_.forEach([&](std::string_view key, const EncryptedIndexEntry& entry) {
    if (entry.memoryHeld) {
      const auto k = static_cast<std::uint32_t>(key.size());
      const auto v = entry.valueLength;
      memoryLength += varint32Size(k) + k + varint32Size(v) + v;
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

bool StoreInstance::ensureSpace(std::size_t length) {
  if (!dataFile_.valid()) {
    KV_LOG_WARNING("[%s] file not valid", identifier_.c_str());
    return false;
  }
  const std::size_t area = dataFile_.size() - format::kHeaderSize;
  const std::size_t spaceLeft = area > actualSize_ ? area - actualSize_ : 0;
  const bool pastLimit = std::uint64_t{actualSize_} + length > kMaxContent - format::kHeaderSize;
  if (length < spaceLeft && indexSize() != 0 && !pastLimit) return true;
  dropExpiredEntries();
  const Prepared prepared = prepare();
  if (std::uint64_t{prepared.size} + length > kMaxContent - format::kHeaderSize) {
    KV_LOG_ERROR("[%s] content of %zu bytes plus %zu would pass 4 GiB", identifier_.c_str(), prepared.size, length);
    return false;
  }
  return growAndRewrite(length, prepared, indexSize() != 0);
}

bool StoreInstance::growAndRewrite(std::size_t length, const Prepared& prepared, bool syncWanted) {
  const std::size_t fileSize = dataFile_.size();
  const std::size_t needed = prepared.size + format::kHeaderSize + length;
  const std::size_t later = std::max<std::size_t>(indexSize() + 1, 1);
  const std::size_t average = (needed + later - 1) / later;
  const std::size_t future = average * std::max<std::size_t>(8, later / 2);
  if (needed >= fileSize || (syncWanted && needed + future >= fileSize)) {
    std::size_t newSize = fileSize;
    do {
      newSize *= 2;
    } while (needed + future >= newSize);
    KV_LOG_INFO("extending [%s] file size from %zu to %zu, incoming size:%zu, future usage:%zu",
                identifier_.c_str(), fileSize, newSize, length, future);
    if (!dataFile_.truncate(newSize)) return false;
    if (!dataFile_.valid()) {
      KV_LOG_WARNING("[%s] file not valid", identifier_.c_str());
      return false;
    }
  }
  return rewriteAll(prepared, CipherChoice::kKeep, nullptr, syncWanted);
}

void StoreInstance::buildPlainContent(std::span<std::uint8_t> out, bool renumber) {
  auto content = contentArea();
  if (index_.empty()) return;
  std::vector<IndexEntry*> sorted;
  sorted.reserve(index_.size());
  index_.forEach([&](IndexEntry& entry) { sorted.push_back(&entry); });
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

bool StoreInstance::rewriteAll(const Prepared& prepared, CipherChoice choice, ContentCipher* newCipher,
                               bool syncWanted) {
  auto content = contentArea();
  if (prepared.size > content.size()) {
    KV_LOG_ERROR("[%s] rewrite of %zu bytes does not fit %zu", identifier_.c_str(), prepared.size, content.size());
    return false;
  }
  if (choice == CipherChoice::kKeep && prepared.size == actualSize_ && indexSize() != 0 && !undecodedBytes_) {
    // Nothing to reclaim: the live records fill the content but for 4 bytes'
    // worth of size holder and at most a 3-byte deletion record. The content
    // as it stands decoded whole to this index (an append-only log does), so
    // rebuilding it would only move records; the commit and the flush are
    // what is left to do. The digest is taken anew: after a recovery the
    // running one is not the content's.
    commitSizeAndDigest(actualSize_, crc32Of(contentArea().first(actualSize_)), nullptr, true);
    writtenBack_ = true;
    if (syncWanted) syncLocked(true);
    return true;
  }
  if (cipher_) {
    ContentCipher* writing = choice == CipherChoice::kKeep ? &*cipher_
                             : choice == CipherChoice::kNew ? newCipher
                                                            : nullptr;
    return rewriteEncrypted(prepared, writing, syncWanted);
  }
  std::optional<CipherBlock> iv;
  if (choice == CipherChoice::kNew) {
    iv = drawVector();
    if (!iv) return false;
  }
  // The new content is built aside, kept in the write-back copy, and only then
  // copied over the old one. Positions stay as they were when the store is
  // about to be enciphered: it is loaded anew right after.
  std::vector<std::uint8_t> rebuilt(prepared.size);
  buildPlainContent(rebuilt, choice != CipherChoice::kNew);
  RecordWriter holder(rebuilt);
  holder.writeVarint32(randomSizeHolder(format::kPlainSizeHolderLength));
  if (iv) {
    newCipher->resetToVector(*iv);
    newCipher->encipher(rebuilt);
  }
  installRebuiltContent(rebuilt, iv ? &*iv : nullptr, !index_.empty(), syncWanted);
  return true;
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
    memory.writeBytes(key);
    memory.writeBytes(encIndex_.heldValue(entry));
  });
  if (writing != nullptr) writing->encipher(out.subspan(offset, prepared.memoryLength));
  if (writing == &*cipher_) streamVector_ = *iv;
  installRebuiltContent(rebuilt, iv ? &*iv : nullptr, !encIndex_.empty(), syncWanted);
  return true;
}

void StoreInstance::installRebuiltContent(std::span<const std::uint8_t> rebuilt, const CipherBlock* iv,
                                          bool hasLiveRecords, bool syncWanted) {
  const std::uint32_t digest = crc32Of(rebuilt);
  // With no live record nothing can be lost, and no copy is needed.
  if (hasLiveRecords) beginWriteBack(rebuilt, digest, iv, true, syncWanted);
  std::memcpy(contentArea().data(), rebuilt.data(), rebuilt.size());
  undecodedBytes_ = false;
  commitSizeAndDigest(static_cast<std::uint32_t>(rebuilt.size()), digest, iv, true);
  writtenBack_ = true;
  if (syncWanted) syncLocked(true);
  if (hasLiveRecords) endWriteBack();
}

bool StoreInstance::compact(bool onlyIfExpired, CipherChoice choice, ContentCipher* newCipher) {
  if (writtenBack_ || needsLoad_) return true;
  if (!dataFile_.valid()) {
    KV_LOG_WARNING("[%s] file not valid", identifier_.c_str());
    return false;
  }
  if (expiryOn_) {
    const bool dropped = dropExpiredEntries();
    if (onlyIfExpired && !dropped) return true;
  }
  if (indexSize() != 0) return rewriteAll(prepare(), choice, newCipher, true);
  clearAllLocked(false);
  return true;
}

// ---------------------------------------------------------------------------
// Meta file and loading

void StoreInstance::writeWholeMeta() {
  if (!metaFile_.valid()) return;
  encodeMetaRecord(meta_, metaFile_.bytes().first<format::kMetaRecordSize>());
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

void StoreInstance::beginWriteBack(std::span<const std::uint8_t> content, std::uint32_t digest, const CipherBlock* iv,
                                   bool bumpSequence, bool durable) {
  MetaRecord next = meta_;
  (void)stageMeta(next, static_cast<std::uint32_t>(content.size()), digest, iv, bumpSequence, false);
  // Without the copy the rewrite still runs, as it would have without this
  // safeguard: refusing it would fail growth on a nearly full disk.
  writeBackOpen_ = metaFile_.valid() && writeWriteBackCopy(writeBackPath_, content, next, durable);
  if (!writeBackOpen_) {
    KV_LOG_WARNING("[%s] rewriting without a write-back copy", identifier_.c_str());
    return;
  }
  setWriteBackMarker(true);
}

void StoreInstance::endWriteBack() {
  if (!writeBackOpen_) return;
  discardWriteBackCopy(writeBackPath_);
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

bool StoreInstance::finishInterruptedWriteBack() {
  bool present = false;
  std::optional<WriteBackImage> image = readWriteBackCopy(writeBackPath_, present);
  if (!present) {
    if (writeBackMarked()) {
      // The writer died after removing its copy: the commit is complete.
      ScopedProcessLock exclusive(exclusiveLock_);
      setWriteBackMarker(false);
    }
    return false;
  }
  ScopedProcessLock exclusive(exclusiveLock_);
  if (!image) {
    // Cut short while it was written: the data file was not touched yet.
    KV_LOG_WARNING("[%s] dropping an incomplete write-back copy", identifier_.c_str());
    removeWriteBackCopy(writeBackPath_, true);
    return false;
  }
  if (!metaFile_.valid() || !dataFile_.valid()) return false;  // kept for a later load
  const auto dropCopy = [this] {
    removeWriteBackCopy(writeBackPath_, true);
    setWriteBackMarker(false);
  };
  const MetaRecord onDisk = decodeMetaRecord(metaFile_.bytes().first<format::kMetaRecordSize>());
  // The copy belongs to the content the meta file describes, or to the one
  // right after it; anything else is older than the store and is dropped.
  if (onDisk.sequence != image->meta.sequence && onDisk.sequence + 1 != image->meta.sequence) {
    KV_LOG_WARNING("[%s] dropping a stale write-back copy of sequence %u (store at %u)", identifier_.c_str(),
                   image->meta.sequence, onDisk.sequence);
    dropCopy();
    return false;
  }
  if (onDisk.sequence == image->meta.sequence && committedContentVerifies(onDisk)) {
    // The commit reached the files and the content verifies (records may have
    // been appended since): the copy only outlived its removal.
    KV_LOG_INFO("[%s] dropping a write-back copy that was already committed", identifier_.c_str());
    dropCopy();
    return false;
  }
  const std::size_t needed = image->content.size() + format::kHeaderSize;
  if (dataFile_.size() < needed && (!dataFile_.truncate(needed) || !dataFile_.valid())) return false;
  KV_LOG_WARNING("[%s] finishing an interrupted write-back: %zu bytes, sequence %u", identifier_.c_str(),
                 image->content.size(), image->meta.sequence);
  std::memcpy(contentArea().data(), image->content.data(), image->content.size());
  storeU32(dataFile_.data() + format::kActualSizeOffset, static_cast<std::uint32_t>(image->content.size()));
  encodeMetaRecord(image->meta, metaFile_.bytes().first<format::kMetaRecordSize>());
  setWriteBackMarker(false);
  dataFile_.flush(true);
  metaFile_.flush(true);
  removeWriteBackCopy(writeBackPath_, true);
  return true;
}

bool StoreInstance::committedContentVerifies(const MetaRecord& onDisk) {
  const std::uint32_t header = loadU32(dataFile_.data() + format::kActualSizeOffset);
  const std::uint32_t size = onDisk.version >= format::kMetaVersionActualSize ? onDisk.actualSize : header;
  if (std::size_t{size} + format::kHeaderSize > dataFile_.size()) return false;
  return crc32Of(contentArea().first(size)) == onDisk.digest;
}

std::uint32_t StoreInstance::readActualSize() {
  const std::uint32_t header = loadU32(dataFile_.data() + format::kActualSizeOffset);
  if (meta_.version >= format::kMetaVersionActualSize && meta_.actualSize != header) {
    KV_LOG_WARNING("[%s] actual size %u, meta actual size %u", identifier_.c_str(), header, meta_.actualSize);
    return meta_.actualSize;
  }
  return header;
}

bool StoreInstance::checkDigest(std::size_t length, std::uint32_t expected) {
  crc_ = crc32Of(contentArea().first(length));
  if (crc_ != expected) {
    KV_LOG_ERROR("check crc [%s] fail, crc32:%u, m_crcDigest:%u", identifier_.c_str(), expected, crc_);
    return false;
  }
  return true;
}

bool StoreInstance::recover() {
  if (meta_.version < format::kMetaVersionActualSize) return false;
  const std::size_t fileSize = dataFile_.size();
  const std::uint32_t header = loadU32(dataFile_.data() + format::kActualSizeOffset);
  if (header != actualSize_) {
    KV_LOG_WARNING("oldStyleActualSize %u not equal to meta actual size %lu", header,
                   static_cast<unsigned long>(actualSize_));
    if (header < fileSize && std::size_t{header} + 4 <= fileSize) {
      if (checkDigest(header, meta_.digest)) {
        KV_LOG_INFO("looks like [%s] been downgrade & upgrade again", identifier_.c_str());
        commitSizeAndDigest(header, meta_.digest, nullptr, false);
        return true;
      }
    } else {
      KV_LOG_WARNING("oldStyleActualSize %u greater than file size %lu", header,
                     static_cast<unsigned long>(fileSize));
    }
  }
  const std::uint32_t lastSize = meta_.lastConfirmedSize;
  const std::uint32_t lastDigest = meta_.lastConfirmedDigest;
  if (lastSize < fileSize && std::size_t{lastSize} + 4 <= fileSize) {
    if (checkDigest(lastSize, lastDigest)) {
      commitSizeAndDigest(lastSize, lastDigest, nullptr, false);
      return true;
    }
    KV_LOG_ERROR("check [%s] error: lastActualSize %u, lastActualCRC %u", identifier_.c_str(), lastSize, lastDigest);
  } else {
    KV_LOG_ERROR("check [%s] error: lastActualSize %u, file size is %u", identifier_.c_str(), lastSize,
                 static_cast<unsigned>(fileSize));
  }
  return false;
}

StoreInstance::Validation StoreInstance::validateContent() {
  Validation result;
  const std::size_t fileSize = dataFile_.size();
  actualSize_ = readActualSize();
  if (actualSize_ < fileSize && std::size_t{actualSize_} + 4 <= fileSize) {
    if (checkDigest(actualSize_, meta_.digest)) {
      result.loadable = true;
      return result;
    }
    if (recover()) {
      result.loadable = true;
      return result;
    }
    const ErrorStrategy strategy = askErrorStrategy(identifier_, ContentErrorKind::kDigestMismatch);
    if (strategy == ErrorStrategy::kRecover) result.loadable = result.mustRewrite = true;
    KV_LOG_INFO("recover strategic for [%s] is %d", identifier_.c_str(), static_cast<int>(strategy));
    return result;
  }
  KV_LOG_ERROR("check [%s] error: %zu size in total, file size is %zu", identifier_.c_str(),
               std::size_t{actualSize_}, fileSize);
  if (recover()) {
    result.loadable = true;
    return result;
  }
  const ErrorStrategy strategy = askErrorStrategy(identifier_, ContentErrorKind::kLengthError);
  if (strategy == ErrorStrategy::kRecover) {
    actualSize_ = static_cast<std::uint32_t>(fileSize - format::kHeaderSize);
    result.loadable = result.mustRewrite = true;
  }
  KV_LOG_INFO("recover strategic for [%s] is %d", identifier_.c_str(), static_cast<int>(strategy));
  return result;
}

bool StoreInstance::decodeInto(Index& index, std::size_t start, bool atStart) {
  auto content = std::span<const std::uint8_t>(contentArea().first(actualSize_));
  return recordStep("decode fail", [&] {
    decodeRecords(content, start, atStart, [&index](std::string_view key, const IndexEntry& entry) {
      if (entry.valueLength > 0) {
        index.put(key, entry);
      } else {
        index.erase(key);
      }
    });
  });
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

bool StoreInstance::decodeContent(std::size_t start, bool atStart, bool greedy) {
  const bool decoded = decodeRange(start, atStart, greedy);
  if (!decoded) undecodedBytes_ = true;
  return decoded;
}

bool StoreInstance::decodeRange(std::size_t start, bool atStart, bool greedy) {
  if (!cipher_) {
    if (greedy) return decodeInto(index_, start, atStart);
    Index fresh(dataFile_);
    fresh.reserve(countRecords(contentArea().first(actualSize_), start, atStart));
    if (!decodeInto(fresh, start, atStart)) return false;
    index_ = std::move(fresh);
    return true;
  }
  // Decipher the whole range once, in stream order: afterwards the store's
  // cipher stands at the content end, where the next append continues.
  const std::size_t length = actualSize_ - start;
  std::vector<std::uint8_t> plain(length);
  cipher_->decipher(contentArea().data() + start, plain.data(), length);
  if (greedy) return decodeEncryptedInto(encIndex_, plain, start, atStart);
  EncryptedIndex fresh;
  if (!decodeEncryptedInto(fresh, plain, start, atStart)) return false;
  encIndex_ = std::move(fresh);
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

void StoreInstance::loadStore() {
  needsLoad_ = false;
  undecodedBytes_ = false;
  decodeFailed_ = false;
  expiryOn_ = false;
  // 1. Meta record.
  if (!metaFile_.valid()) {
    metaFile_.reload(0);
    fileLock_.setDescriptor(metaFile_.descriptor());
  }
  if (metaFile_.valid()) {
    meta_ = decodeMetaRecord(metaFile_.bytes().first<format::kMetaRecordSize>());
    if (meta_.version > format::kMetaVersionLatest) {
      KV_LOG_WARNING("meta file [%s] in specious state, version %u, flags 0x%llx", identifier_.c_str(),
                     meta_.version, static_cast<unsigned long long>(meta_.flags));
      meta_.version = format::kMetaVersionActualSize;
      meta_.flags = 0;
      writeWholeMeta();
    }
    if (meta_.version < format::kMetaVersionFlags) {
      if (meta_.flags != 0) {
        meta_.flags = 0;
        writeWholeMeta();
      }
    } else {
      expiryOn_ = (meta_.flags & format::kFlagExpiryEnabled) != 0;
      KV_LOG_INFO("meta file [%s] has flag [%llu]", identifier_.c_str(), static_cast<unsigned long long>(meta_.flags));
    }
  } else {
    KV_LOG_ERROR("file [%s] not valid", metaFile_.path().c_str());
  }
  // 2. The stream starts at the content start under the meta iv.
  resetCipherToMeta();
  // 3. Data file. A mapping made when the store was opened may be stale: another
  // process may have resized the file since, and sizing from the stale view
  // would zero-fill over its records.
  if (dataFile_.valid() && dataFile_.sizeOnDisk() != dataFile_.size()) dataFile_.release();
  if (!dataFile_.valid()) {
    dataFile_.reload(expectedCapacity_);
    if (!dataFile_.valid()) {
      KV_LOG_ERROR("file [%s] not valid", dataFile_.path().c_str());
      return;
    }
  }
  // A write-back that a crash interrupted is finished before anything is checked.
  if (finishInterruptedWriteBack()) {
    // The meta record changed under the load: take it in again.
    meta_ = decodeMetaRecord(metaFile_.bytes().first<format::kMetaRecordSize>());
    expiryOn_ = meta_.version >= format::kMetaVersionFlags && (meta_.flags & format::kFlagExpiryEnabled) != 0;
    resetCipherToMeta();
  }
  // 4. Validate.
  const Validation validation = validateContent();
  KV_LOG_INFO("loading [%s] with %zu actual size, file size %zu, InterProcess %d, meta info version:%u",
              identifier_.c_str(), std::size_t{actualSize_}, dataFile_.size(), multiProcess_ ? 1 : 0, meta_.version);
  if (validation.loadable && actualSize_ > 0) {
    KV_LOG_INFO("loading [%s] with crc %u sequence %u version %u", identifier_.c_str(), meta_.digest, meta_.sequence,
                meta_.version);
    index_.clear();
    encIndex_.clear();
    if (validation.mustRewrite) {
      decodeContent(0, true, true);
      compact(false);
    } else {
      if (!decodeContent(0, true, false)) {
        decodeFailed_ = true;
        KV_LOG_ERROR("[%s] content verified but did not decode; it reads as empty and refuses writes until cleared",
                     identifier_.c_str());
      }
    }
  } else {
    ScopedProcessLock exclusive(exclusiveLock_);
    index_.clear();
    encIndex_.clear();
    if (actualSize_ > 0) {
      commitSizeAndDigest(0, 0, nullptr, true);
      syncLocked(true);
    } else {
      commitSizeAndDigest(0, 0, nullptr, false);
    }
  }
  KV_LOG_INFO("loaded [%s] with %zu key-values", identifier_.c_str(), indexSize());
}

void StoreInstance::reloadIfChanged() {
  if (needsLoad_) {
    ScopedProcessLock shared(sharedLock_);
    needsLoad_ = false;
    loadStore();
    return;
  }
  if (!multiProcess_ || !metaFile_.valid()) return;
  ScopedProcessLock shared(sharedLock_);
  // Another process holds no lock now, so a write-back still marked in the
  // meta file means its writer died half-way: the content may be torn.
  if (writeBackMarked()) {
    KV_LOG_WARNING("[%s] another process left a write-back unfinished", identifier_.c_str());
    dropCache(false);
    loadStore();
    notifyContentChanged(identifier_);
    return;
  }
  const std::uint32_t sequence = loadU32(metaFile_.data() + format::kMetaSequenceOffset);
  const std::uint32_t digest = loadU32(metaFile_.data() + format::kMetaDigestOffset);
  if (sequence != meta_.sequence) {
    KV_LOG_INFO("[%s] oldSeq %u, newSeq %u", identifier_.c_str(), meta_.sequence, sequence);
    dropCache(false);
    loadStore();
    notifyContentChanged(identifier_);
  } else if (digest != meta_.digest) {
    const std::size_t onDisk = dataFile_.sizeOnDisk();
    if (dataFile_.valid() && onDisk == dataFile_.size()) {
      loadAppended();
    } else {
      KV_LOG_INFO("file size has changed [%s] from %zu to %zu", identifier_.c_str(), dataFile_.size(), onDisk);
      dropCache(false);
      loadStore();
    }
    notifyContentChanged(identifier_);
  }
}

void StoreInstance::loadAppended() {
  if (!dataFile_.valid()) return;
  meta_ = decodeMetaRecord(metaFile_.bytes().first<format::kMetaRecordSize>());
  const std::uint32_t oldSize = actualSize_;
  actualSize_ = readActualSize();
  const std::size_t fileSize = dataFile_.size();
  if (actualSize_ > 0 && actualSize_ < fileSize && std::size_t{actualSize_} <= fileSize - 4 && actualSize_ > oldSize) {
    const std::uint32_t extended = extendCrc32(crc_, contentArea().subspan(oldSize, actualSize_ - oldSize));
    if (extended == meta_.digest) {
      crc_ = extended;
      decodeContent(oldSize, false, true);
      writtenBack_ = false;
      return;
    }
    KV_LOG_ERROR("m_crcDigest[%u] != m_metaInfo->m_crcDigest[%u]", extended, meta_.digest);
  }
  dropCache(false);
  loadStore();
}

void StoreInstance::dropCache(bool keepMapping) {
  if (needsLoad_) return;
  KV_LOG_INFO("clearMemoryCache [%s]", identifier_.c_str());
  needsLoad_ = true;
  writtenBack_ = false;
  decodeFailed_ = false;
  index_.clear();
  encIndex_.clear();
  resetCipherToMeta();
  if (!keepMapping) dataFile_.release();
  actualSize_ = 0;
  crc_ = 0;
}

}  // namespace quorvi::kvstore
