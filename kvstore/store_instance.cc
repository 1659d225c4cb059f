#include "kvstore/store_instance.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <ctime>
#include <random>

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

std::array<std::uint8_t, 16> freshRandomIv() {
  std::array<std::uint8_t, 16> iv{};
  std::random_device device;
  for (std::size_t i = 0; i < iv.size(); i += 4) storeU32(iv.data() + i, device());
  return iv;
}

std::uint32_t nowSeconds() { return static_cast<std::uint32_t>(std::time(nullptr)); }

std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

StoreInstance::StoreInstance(StoreConfig config)
    : identifier_(std::move(config.identifier)),
      rootDirectory_(std::move(config.rootDirectory)),
      multiProcess_((static_cast<unsigned>(config.mode) & 2u) != 0),
      expectedCapacity_(roundToPages(config.expectedCapacity)),
      dataFile_(config.dataPath, config.expectedCapacity),
      metaFile_(config.dataPath + format::kMetaSuffix, 0),
      fileLock_(metaFile_.descriptor()),
      sharedLock_(fileLock_, LockKind::kShared, multiProcess_),
      exclusiveLock_(fileLock_, LockKind::kExclusive, multiProcess_) {
  meta_.version = 1;
}

StoreInstance::~StoreInstance() = default;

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
  auto found = index_.find(key);
  const bool alone = !multiProcess_ && ((index_.size() == 1 && found != index_.end()) ||
                                        (index_.empty() && actualSize_ != 0));
  std::optional<IndexEntry> entry = alone ? rewriteFromStart(key, value) : append(key, value);
  if (!entry) return false;
  found = index_.find(key);  // a write-back may have rehashed nothing, but be exact
  if (found != index_.end()) {
    found->second = *entry;
  } else {
    index_.try_emplace(key, *entry);
  }
  writtenBack_ = false;
  return true;
}

std::optional<IndexEntry> StoreInstance::append(std::string_view key, const ValueSpec& value) {
  const RecordShape shape = shapeOf(key, value);
  ScopedProcessLock exclusive(exclusiveLock_);
  if (!ensureSpace(shape.length) || !dataFile_.valid()) return std::nullopt;
  const std::uint32_t position = actualSize_;
  try {
    writeRecord(contentArea(), position, key, value, shape);
  } catch (const RecordError& e) {
    KV_LOG_ERROR("%s", e.what());
    return std::nullopt;
  } catch (...) {
    KV_LOG_ERROR("append fail");
    return std::nullopt;
  }
  const auto newSize = static_cast<std::uint32_t>(position + shape.length);
  crc_ = extendCrc32(crc_, contentArea().subspan(position, shape.length));
  commitSizeAndDigest(newSize, crc_, nullptr, false);
  IndexEntry entry;
  entry.headerLength = static_cast<std::uint16_t>(shape.headerLength);
  entry.keyLength = static_cast<std::uint16_t>(key.size());
  entry.valueLength = static_cast<std::uint32_t>(shape.valueLength);
  entry.position = position;
  return entry;
}

std::optional<IndexEntry> StoreInstance::rewriteFromStart(std::string_view key, const ValueSpec& value) {
  const RecordShape shape = shapeOf(key, value);
  if (!dataFile_.valid()) {
    KV_LOG_WARNING("[%s] file not valid", identifier_.c_str());
    return std::nullopt;
  }
  if (shape.length + 8 > dataFile_.size()) return append(key, value);
  auto content = contentArea();
  RecordWriter holder(content);
  holder.writeVarint32(randomSizeHolder(format::kPlainSizeHolderLength));
  actualSize_ = format::kPlainSizeHolderLength;
  try {
    writeRecord(content, format::kPlainSizeHolderLength, key, value, shape);
  } catch (const RecordError& e) {
    KV_LOG_ERROR("%s", e.what());
    return std::nullopt;
  } catch (...) {
    KV_LOG_ERROR("append fail");
    return std::nullopt;
  }
  const auto newSize = static_cast<std::uint32_t>(format::kPlainSizeHolderLength + shape.length);
  const std::uint32_t digest = crc32Of(content.first(newSize));
  commitSizeAndDigest(newSize, digest, nullptr, false);
  IndexEntry entry;
  entry.headerLength = static_cast<std::uint16_t>(shape.headerLength);
  entry.keyLength = static_cast<std::uint16_t>(key.size());
  entry.valueLength = static_cast<std::uint32_t>(shape.valueLength);
  entry.position = format::kPlainSizeHolderLength;
  return entry;
}

bool StoreInstance::remove(std::string_view key) {
  if (key.empty()) return true;
  Lock lock(mutex_);
  ScopedProcessLock exclusive(exclusiveLock_);
  reloadIfChanged();
  return removeLocked(key);
}

bool StoreInstance::removeLocked(std::string_view key) {
  if (index_.find(key) == index_.end()) return true;
  if (refuseWrite("delete")) return false;
  // A deletion record: the key and a value length of 0.
  const std::size_t length = varint32Size(static_cast<std::uint32_t>(key.size())) + key.size() + 1;
  ScopedProcessLock exclusive(exclusiveLock_);
  if (!ensureSpace(length) || !dataFile_.valid()) return false;
  const std::uint32_t position = actualSize_;
  try {
    RecordWriter writer(contentArea(), position);
    writer.writeBytes(key);
    writer.writeVarint32(0);
  } catch (const RecordError& e) {
    KV_LOG_ERROR("%s", e.what());
    return false;
  }
  crc_ = extendCrc32(crc_, contentArea().subspan(position, length));
  commitSizeAndDigest(static_cast<std::uint32_t>(position + length), crc_, nullptr, false);
  index_.erase(key);
  writtenBack_ = false;
  return true;
}

bool StoreInstance::removeKeys(std::span<const std::string_view> keys) {
  Lock lock(mutex_);
  ScopedProcessLock exclusive(exclusiveLock_);
  reloadIfChanged();
  if (keys.size() == 1) return keys[0].empty() || removeLocked(keys[0]);
  bool anyPresent = false;
  for (std::string_view key : keys) anyPresent = anyPresent || index_.contains(key);
  if (!anyPresent) return true;
  if (refuseWrite("delete")) return false;
  for (std::string_view key : keys) index_.erase(key);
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
  if (!keepSpace && !dataFile_.truncate(expectedCapacity_)) {
    if (!dataFile_.valid()) return;
  }
  const auto iv = freshRandomIv();
  commitSizeAndDigest(0, 0, &iv, true);
  metaFile_.flush(true);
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

// ---------------------------------------------------------------------------
// Reads

bool StoreInstance::isExpired(const IndexEntry& entry) const {
  if (!expiryOn_ || entry.valueLength < format::kExpireStampSize) return false;
  const std::uint8_t* base = dataFile_.data() + format::kHeaderSize + entry.valueOffset();
  const std::uint32_t stamp = loadU32(base + entry.valueLength - format::kExpireStampSize);
  return stamp != 0 && nowSeconds() >= stamp;
}

std::optional<std::span<const std::uint8_t>> StoreInstance::findValue(std::string_view key) {
  if (key.empty() || !dataFile_.valid()) return std::nullopt;
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  const IndexEntry entry = it->second;
  std::size_t length = entry.valueLength;
  if (expiryOn_) {
    if (length < format::kExpireStampSize) return std::nullopt;
    if (isExpired(entry)) {
      const std::uint8_t* base = dataFile_.data() + format::kHeaderSize + entry.valueOffset();
      KV_LOG_INFO("deleting expired key [%.*s] in [%s], due date %u", static_cast<int>(key.size()), key.data(),
                  identifier_.c_str(), loadU32(base + length - format::kExpireStampSize));
      const std::string copy(key);
      ScopedProcessLock exclusive(exclusiveLock_);
      removeLocked(copy);
      return std::nullopt;
    }
    length -= format::kExpireStampSize;
  }
  return std::span<const std::uint8_t>(dataFile_.data() + format::kHeaderSize + entry.valueOffset(), length);
}

namespace {
template <class T, class Decode>
std::optional<T> decodeValue(std::optional<std::span<const std::uint8_t>> bytes, Decode&& decode) {
  if (!bytes) return std::nullopt;
  try {
    return decode(*bytes);
  } catch (const RecordError& e) {
    KV_LOG_ERROR("%s", e.what());
  } catch (...) {
    KV_LOG_ERROR("decode fail");
  }
  return std::nullopt;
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
  if (key.empty()) return false;
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  if (isExpired(it->second)) return findValue(key).has_value();  // deletes it
  return true;
}

std::vector<std::string> StoreInstance::allKeys() {
  Lock lock(mutex_);
  reloadIfChanged();
  std::vector<std::string> keys;
  keys.reserve(index_.size());
  for (const auto& [key, entry] : index_) keys.push_back(key);
  return keys;
}

std::size_t StoreInstance::count() {
  Lock lock(mutex_);
  reloadIfChanged();
  return index_.size();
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
  std::size_t before = index_.size();
  absl::erase_if(index_, [this](const auto& item) { return isExpired(item.second); });
  return index_.size() != before;
}

std::size_t StoreInstance::preparedSize() const {
  std::size_t size = format::kPlainSizeHolderLength;
  for (const auto& [key, entry] : index_) size += entry.recordLength();
  return size;
}

bool StoreInstance::ensureSpace(std::size_t length) {
  if (!dataFile_.valid()) {
    KV_LOG_WARNING("[%s] file not valid", identifier_.c_str());
    return false;
  }
  const std::size_t area = dataFile_.size() - format::kHeaderSize;
  const std::size_t spaceLeft = area > actualSize_ ? area - actualSize_ : 0;
  const bool pastLimit = std::uint64_t{actualSize_} + length > kMaxContent - format::kHeaderSize;
  if (length < spaceLeft && !index_.empty() && !pastLimit) return true;
  dropExpiredEntries();
  const std::size_t prepared = preparedSize();
  if (std::uint64_t{prepared} + length > kMaxContent - format::kHeaderSize) {
    KV_LOG_ERROR("[%s] content of %zu bytes plus %zu would pass 4 GiB", identifier_.c_str(), prepared, length);
    return false;
  }
  return growAndRewrite(length, prepared, !index_.empty());
}

bool StoreInstance::growAndRewrite(std::size_t length, std::size_t prepared, bool syncWanted) {
  const std::size_t fileSize = dataFile_.size();
  const std::size_t needed = prepared + format::kHeaderSize + length;
  const std::size_t later = std::max<std::size_t>(index_.size() + 1, 1);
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
  return rewriteAll(prepared, syncWanted);
}

bool StoreInstance::rewriteAll(std::size_t prepared, bool syncWanted) {
  auto content = contentArea();
  if (prepared > content.size()) {
    KV_LOG_ERROR("[%s] rewrite of %zu bytes does not fit %zu", identifier_.c_str(), prepared, content.size());
    return false;
  }
  if (!index_.empty()) {
    std::vector<IndexEntry*> sorted;
    sorted.reserve(index_.size());
    for (auto& item : index_) sorted.push_back(&item.second);
    std::sort(sorted.begin(), sorted.end(),
              [](const IndexEntry* a, const IndexEntry* b) { return a->position < b->position; });
    struct Run {
      std::size_t source;
      std::size_t length;
      std::size_t target;
    };
    std::vector<Run> runs;
    std::size_t target = format::kPlainSizeHolderLength;
    for (const IndexEntry* e : sorted) {
      if (!runs.empty() && runs.back().source + runs.back().length == e->position) {
        runs.back().length += e->recordLength();
      } else {
        runs.push_back(Run{e->position, e->recordLength(), 0});
      }
    }
    for (Run& run : runs) {
      run.target = target;
      target += run.length;
    }
    // Runs that move up (only when the old size holder was shorter than 4 bytes)
    // form a prefix; move those last-first so none is overwritten before it moved.
    std::size_t up = 0;
    while (up < runs.size() && runs[up].target > runs[up].source) ++up;
    for (std::size_t i = up; i-- > 0;) {
      std::memmove(content.data() + runs[i].target, content.data() + runs[i].source, runs[i].length);
    }
    for (std::size_t i = up; i < runs.size(); ++i) {
      if (runs[i].target != runs[i].source) {
        std::memmove(content.data() + runs[i].target, content.data() + runs[i].source, runs[i].length);
      }
    }
    std::uint32_t position = format::kPlainSizeHolderLength;
    for (IndexEntry* e : sorted) {
      e->position = position;
      position += static_cast<std::uint32_t>(e->recordLength());
    }
  }
  RecordWriter holder(content);
  holder.writeVarint32(randomSizeHolder(format::kPlainSizeHolderLength));
  actualSize_ = static_cast<std::uint32_t>(prepared);
  const std::uint32_t digest = crc32Of(content.first(prepared));
  commitSizeAndDigest(static_cast<std::uint32_t>(prepared), digest, nullptr, true);
  writtenBack_ = true;
  if (syncWanted) syncLocked(true);
  return true;
}

bool StoreInstance::compact(bool onlyIfExpired) {
  if (writtenBack_ || needsLoad_) return true;
  if (!dataFile_.valid()) {
    KV_LOG_WARNING("[%s] file not valid", identifier_.c_str());
    return false;
  }
  if (expiryOn_) {
    const bool dropped = dropExpiredEntries();
    if (onlyIfExpired && !dropped) return true;
  }
  if (!index_.empty()) return rewriteAll(preparedSize(), true);
  clearAllLocked(false);
  return true;
}

// ---------------------------------------------------------------------------
// Meta file and loading

void StoreInstance::writeWholeMeta() {
  if (!metaFile_.valid()) return;
  encodeMetaRecord(meta_, metaFile_.bytes().first<format::kMetaRecordSize>());
}

bool StoreInstance::commitSizeAndDigest(std::uint32_t size, std::uint32_t digest,
                                        const std::array<std::uint8_t, 16>* iv, bool bumpSequence) {
  if (dataFile_.valid()) storeU32(dataFile_.data() + format::kActualSizeOffset, size);
  actualSize_ = size;
  if (!metaFile_.valid()) return false;
  meta_.actualSize = size;
  meta_.digest = digest;
  crc_ = digest;
  bool fullWrite = meta_.version == 0;
  if (meta_.version == 0) meta_.version = format::kMetaVersionSequence;
  if (iv != nullptr) {
    meta_.iv = *iv;
    fullWrite = true;
    if (meta_.version < format::kMetaVersionIv) meta_.version = format::kMetaVersionIv;
  }
  if (bumpSequence) {
    ++meta_.sequence;
    meta_.lastConfirmedSize = size;
    meta_.lastConfirmedDigest = digest;
    if (meta_.version < format::kMetaVersionActualSize) meta_.version = format::kMetaVersionActualSize;
    fullWrite = true;
    KV_LOG_INFO("[%s] increase sequence to %u, crc %u, actualSize %u", identifier_.c_str(), meta_.sequence, digest,
                size);
  }
  if (meta_.version <= format::kMetaVersionActualSize) {
    meta_.flags = 0;
    meta_.version = format::kMetaVersionWritten;
    fullWrite = true;
  }
  if (fullWrite) {
    writeWholeMeta();
  } else {
    // Digest first, then the length: a reader that sees the new length also
    // finds the digest that covers it.
    storeU32(metaFile_.data() + format::kMetaDigestOffset, digest);
    storeU32(metaFile_.data() + format::kMetaActualSizeOffset, size);
  }
  return true;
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
  try {
    decodeRecords(content, start, atStart, [&index](std::string_view key, const IndexEntry& entry) {
      if (entry.valueLength > 0) {
        auto [it, inserted] = index.try_emplace(key, entry);
        if (!inserted) it->second = entry;
      } else {
        index.erase(key);
      }
    });
  } catch (const RecordError& e) {
    KV_LOG_ERROR("%s", e.what());
    return false;
  } catch (...) {
    KV_LOG_ERROR("decode fail");
    return false;
  }
  return true;
}

void StoreInstance::loadStore() {
  needsLoad_ = false;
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
  // 4. Validate.
  const Validation validation = validateContent();
  KV_LOG_INFO("loading [%s] with %zu actual size, file size %zu, InterProcess %d, meta info version:%u",
              identifier_.c_str(), std::size_t{actualSize_}, dataFile_.size(), multiProcess_ ? 1 : 0, meta_.version);
  if (validation.loadable && actualSize_ > 0) {
    KV_LOG_INFO("loading [%s] with crc %u sequence %u version %u", identifier_.c_str(), meta_.digest, meta_.sequence,
                meta_.version);
    index_.clear();
    if (validation.mustRewrite) {
      decodeInto(index_, 0, true);
      compact(false);
    } else {
      Index fresh;
      fresh.reserve(std::max<std::size_t>(index_.capacity(), actualSize_ / 48));
      if (decodeInto(fresh, 0, true)) {
        index_ = std::move(fresh);
      } else {
        decodeFailed_ = true;
        KV_LOG_ERROR("[%s] content verified but did not decode; it reads as empty and refuses writes until cleared",
                     identifier_.c_str());
      }
    }
  } else {
    ScopedProcessLock exclusive(exclusiveLock_);
    index_.clear();
    if (actualSize_ > 0) {
      commitSizeAndDigest(0, 0, nullptr, true);
      syncLocked(true);
    } else {
      commitSizeAndDigest(0, 0, nullptr, false);
    }
  }
  KV_LOG_INFO("loaded [%s] with %zu key-values", identifier_.c_str(), index_.size());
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
      decodeInto(index_, oldSize, false);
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
  if (!keepMapping) dataFile_.release();
  actualSize_ = 0;
  crc_ = 0;
}

}  // namespace quorvi::kvstore
