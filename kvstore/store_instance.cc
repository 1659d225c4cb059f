// StoreInstance: construction and the public operations. Each operation takes
// the store mutex, then its process lock (shared to read, exclusive to write;
// an operation whose lock cannot be taken fails without touching the files),
// then takes in what other processes wrote (reloadIfChanged, store_loading.cc)
// before it acts. Reads hold the shared lock for as long as they look at the
// mapping: another process trims, clears or rewrites only under the exclusive
// one. Reads of
// a store with key expiry treat an expired key as missing and delete it with
// the same steps as delete(); a value shorter than its stamp reads as missing.

#include "kvstore/store_instance.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "kvstore/kv_log.h"
#include "kvstore/kvstore_format.h"
#include "kvstore/record_decoder.h"
#include "kvstore/store_instance_internal.h"

namespace quorvi::kvstore {

using detail::asBytes;
using detail::kMaxContent;
using detail::Lock;
using detail::nowSeconds;
using detail::recordStep;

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

bool StoreInstance::lockRefused(const ScopedProcessLock& lock, const char* operation) const {
  if (lock.held()) return false;
  KV_LOG_ERROR("[%s] %s failed: the process lock on [%s] could not be taken", identifier_.c_str(), operation,
               metaFile_.path().c_str());
  return true;
}

bool StoreInstance::refuseWrite(const char* operation) const {
  if (!decodeFailed_) return false;
  KV_LOG_ERROR("[%s] %s refused: the content verified but did not decode; clear the store to write again",
               identifier_.c_str(), operation);
  return true;
}

bool StoreInstance::setValue(std::string_view key, const ValueSpec& value) {
  if (key.empty()) return false;
  Lock lock(mutex_);
  const WipeDeciphered wipe{encIndex_};
  ScopedProcessLock exclusive(exclusiveLock_);
  if (lockRefused(exclusive, "set")) return false;
  reloadIfChanged();
  if (refuseWrite("set")) return false;
  RecordValue stored = value;
  if (expiryOn_) stored.stamp = 0;  // never expires
  const RecordShape shape = shapeOf(key, stored);
  if (shape.headerLength > kMaxHeaderLength || key.size() > kMaxHeaderLength ||
      shape.valueLength > 0x7fffffffu || shape.length > kMaxContent - format::kHeaderSize) {
    KV_LOG_ERROR("[%s] record of key length %zu and value length %zu exceeds the supported size",
                 identifier_.c_str(), key.size(), shape.valueLength);
    return false;
  }
  const std::size_t count = indexSize();
  const bool alone = !multiProcess_ && ((count == 1 && indexContains(key)) || (count == 0 && actualSize_ != 0));
  if (!(alone ? rewriteFromStart(key, stored) : append(key, stored))) return false;
  writtenBack_ = false;
  return true;
}

bool StoreInstance::remove(std::string_view key) {
  if (key.empty()) return true;
  Lock lock(mutex_);
  const WipeDeciphered wipe{encIndex_};
  ScopedProcessLock exclusive(exclusiveLock_);
  if (lockRefused(exclusive, "delete")) return false;
  reloadIfChanged();
  return removeLocked(key);
}

bool StoreInstance::removeKeys(std::span<const std::string_view> keys) {
  Lock lock(mutex_);
  const WipeDeciphered wipe{encIndex_};
  ScopedProcessLock exclusive(exclusiveLock_);
  if (lockRefused(exclusive, "delete")) return false;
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
  const WipeDeciphered wipe{encIndex_};
  clearAllLocked(false);
}

void StoreInstance::sync(bool wait) {
  Lock lock(mutex_);
  syncLocked(wait);
}

void StoreInstance::syncLocked(bool wait) {
  KV_LOG_INFO("[%s] sync requested, wait %d", identifier_.c_str(), wait ? 1 : 0);
  if (needsLoad_ || !dataFile_.valid()) return;
  ScopedProcessLock exclusive(exclusiveLock_);
  if (lockRefused(exclusive, "sync")) return;
  dataFile_.flush(wait);
  metaFile_.flush(wait);
}

bool StoreInstance::encrypted() {
  Lock lock(mutex_);
  return cipher_.has_value();
}

std::span<const std::uint8_t> StoreInstance::valueOf(const IndexEntry& entry) {
  return {dataFile_.data() + format::kHeaderSize + entry.valueOffset(), entry.valueLength};
}

StoreInstance::StampedValue StoreInstance::splitStamp(std::span<const std::uint8_t> stored) const {
  StampedValue value;
  if (!expiryOn_) {
    value.payload = stored;
    return value;
  }
  // A value too short to hold its stamp is not written by this store; a read
  // takes it as missing.
  if (stored.size() < format::kExpireStampSize) {
    value.missing = true;
    return value;
  }
  const std::size_t payload = stored.size() - format::kExpireStampSize;
  value.payload = stored.first(payload);
  value.expiresAt = loadU32(stored.data() + payload);
  value.expired = value.expiresAt != 0 && nowSeconds() >= value.expiresAt;
  return value;
}

bool StoreInstance::isExpired(std::span<const std::uint8_t> stored) const { return splitStamp(stored).expired; }

std::optional<std::span<const std::uint8_t>> StoreInstance::storedValue(std::string_view key) {
  if (key.empty() || !dataFile_.valid()) return std::nullopt;
  if (cipher_) {
    const EncryptedIndex::Found found = encIndex_.findRecord(key);
    if (found.entry == nullptr) return std::nullopt;
    return EncryptedIndex::valueIn(found.record, *found.entry);
  }
  const IndexEntry* entry = index_.find(key);
  if (entry == nullptr) return std::nullopt;
  return valueOf(*entry);
}

std::optional<std::span<const std::uint8_t>> StoreInstance::findValue(std::string_view key) {
  auto stored = storedValue(key);
  if (!stored) return std::nullopt;
  StampedValue value = splitStamp(*stored);
  if (value.missing) return std::nullopt;
  if (value.expired) {
    deleteExpired(key);
    // While the lock was taken another process may have written the key anew.
    stored = storedValue(key);
    if (!stored) return std::nullopt;
    value = splitStamp(*stored);
    if (value.missing || value.expired) return std::nullopt;
  }
  return value.payload;
}

void StoreInstance::deleteExpired(std::string_view key) {
  // The steps of remove(): the exclusive lock, then what other processes wrote
  // while it was taken (taking it from a shared hold may let a writer in
  // between), then a second look at the key before the deletion is appended at
  // the content's true end.
  const std::string copy(key);
  ScopedProcessLock exclusive(exclusiveLock_);
  if (lockRefused(exclusive, "deleting an expired key")) return;
  reloadIfChanged();
  const auto stored = storedValue(copy);
  if (!stored) return;
  const StampedValue value = splitStamp(*stored);
  if (!value.expired) return;
  KV_LOG_INFO("[%s] deleting an expired key, due date %u", identifier_.c_str(), value.expiresAt);
  removeLocked(copy);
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
  const WipeDeciphered wipe{encIndex_};
  ScopedProcessLock shared(sharedLock_);
  if (lockRefused(shared, "read")) return std::nullopt;
  reloadIfChanged();
  return decodeValue<bool>(findValue(key), [](auto b) { return decodeBoolean(b); });
}

std::optional<double> StoreInstance::getNumber(std::string_view key) {
  Lock lock(mutex_);
  const WipeDeciphered wipe{encIndex_};
  ScopedProcessLock shared(sharedLock_);
  if (lockRefused(shared, "read")) return std::nullopt;
  reloadIfChanged();
  return decodeValue<double>(findValue(key), [](auto b) { return decodeNumber(b); });
}

std::optional<std::string> StoreInstance::getString(std::string_view key) {
  Lock lock(mutex_);
  const WipeDeciphered wipe{encIndex_};
  ScopedProcessLock shared(sharedLock_);
  if (lockRefused(shared, "read")) return std::nullopt;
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
  const WipeDeciphered wipe{encIndex_};
  ScopedProcessLock shared(sharedLock_);
  if (lockRefused(shared, "read")) return std::nullopt;
  reloadIfChanged();
  return decodeValue<std::vector<std::uint8_t>>(findValue(key), [](auto b) {
    auto wrapped = decodeWrapped(b);
    return std::vector<std::uint8_t>(wrapped.begin(), wrapped.end());
  });
}

bool StoreInstance::getBuffer(std::string_view key, std::string* value) {
  Lock lock(mutex_);
  const WipeDeciphered wipe{encIndex_};
  ScopedProcessLock shared(sharedLock_);
  if (lockRefused(shared, "read")) return false;
  reloadIfChanged();
  const auto bytes = decodeValue<std::span<const std::uint8_t>>(findValue(key), [](auto b) { return decodeWrapped(b); });
  if (!bytes) return false;
  value->assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return true;
}

std::optional<std::vector<std::uint8_t>> StoreInstance::getRaw(std::string_view key) {
  Lock lock(mutex_);
  const WipeDeciphered wipe{encIndex_};
  ScopedProcessLock shared(sharedLock_);
  if (lockRefused(shared, "read")) return std::nullopt;
  reloadIfChanged();
  auto bytes = findValue(key);
  if (!bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

bool StoreInstance::contains(std::string_view key) {
  Lock lock(mutex_);
  const WipeDeciphered wipe{encIndex_};
  ScopedProcessLock shared(sharedLock_);
  if (lockRefused(shared, "contains")) return false;
  reloadIfChanged();
  if (key.empty() || !dataFile_.valid() || !indexContains(key)) return false;
  if (!expiryOn_) return true;
  // The stamp is read like a value; an expired key is deleted as by remove().
  return findValue(key).has_value();
}

std::vector<std::string> StoreInstance::allKeys() {
  Lock lock(mutex_);
  std::vector<std::string> keys;
  ScopedProcessLock shared(sharedLock_);
  if (lockRefused(shared, "listing keys")) return keys;
  reloadIfChanged();
  if (!dataFile_.valid()) return keys;
  keys.reserve(indexSize());
  if (cipher_) {
    const WipeDeciphered wipe{encIndex_};
    encIndex_.forEach([&](const IndexEntry& entry) {
      keys.emplace_back(EncryptedIndex::keyIn(encIndex_.record(entry), entry));
    });
  } else {
    index_.forEach([&](const IndexEntry& entry) { keys.emplace_back(index_.keyOf(entry)); });
  }
  return keys;
}

std::size_t StoreInstance::count() {
  Lock lock(mutex_);
  ScopedProcessLock shared(sharedLock_);
  if (lockRefused(shared, "count")) return 0;
  reloadIfChanged();
  return dataFile_.valid() ? indexSize() : 0;
}

std::size_t StoreInstance::actualSize() {
  Lock lock(mutex_);
  ScopedProcessLock shared(sharedLock_);
  if (lockRefused(shared, "actualSize")) return 0;
  reloadIfChanged();
  return actualSize_;
}

std::size_t StoreInstance::fileSize() {
  Lock lock(mutex_);
  ScopedProcessLock shared(sharedLock_);
  if (lockRefused(shared, "fileSize")) return 0;
  reloadIfChanged();
  return dataFile_.size();
}

MetaRecord StoreInstance::metaRecord() {
  Lock lock(mutex_);
  ScopedProcessLock shared(sharedLock_);
  if (lockRefused(shared, "metaRecord")) return meta_;
  reloadIfChanged();
  return meta_;
}

bool StoreInstance::writesRefused() {
  Lock lock(mutex_);
  ScopedProcessLock shared(sharedLock_);
  if (lockRefused(shared, "writesRefused")) return true;
  reloadIfChanged();
  return decodeFailed_;
}

}  // namespace quorvi::kvstore
