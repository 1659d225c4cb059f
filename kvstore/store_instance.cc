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
#include <cerrno>
#include <cstring>

#include "kvstore/kv_log.h"
#include "kvstore/kvstore_format.h"
#include "kvstore/record_decoder.h"
#include "kvstore/store_naming.h"
#include "kvstore/store_instance_internal.h"

namespace quorvi::kvstore {

using detail::asBytes;
using detail::kMaxContent;
using detail::Lock;
using detail::nowSeconds;
using detail::recordStep;

// The mode's bit with value 2 selects multi-process use, so mode 2 or 3 gives a multi-process
// store and mode 1 does not. Without a given environment the POSIX one is used. The file lock is
// built on the meta file's descriptor and path, and both scoped locks on that file lock, so
// metaFile_ must be constructed before them.
StoreInstance::StoreInstance(StoreConfig config)
    : identifier_(std::move(config.identifier)),
      env_(config.env != nullptr ? config.env : Env::posix()),
      multiProcess_((static_cast<unsigned>(config.mode) & 2u) != 0),
      expectedCapacity_(roundToPages(config.expectedCapacity)),
      writeBackPath_(writeBackPathOf(config.dataPath)),
      dataLog_(config.dataPath, config.expectedCapacity, env_),
      metaFile_(identifier_, metaPathOf(config.dataPath), env_),
      fileLock_(metaFile_.descriptor(), env_, metaFile_.path()),
      sharedLock_(fileLock_, LockKind::kShared, multiProcess_),
      exclusiveLock_(fileLock_, LockKind::kExclusive, multiProcess_),
      stream_(config.encryptionKey) {}

StoreInstance::~StoreInstance() = default;

// Turns a failure to produce a fresh cipher vector into a logged std::nullopt, so callers test for
// a missing vector instead of catching an exception.
std::optional<CipherBlock> StoreInstance::drawVector() const {
  try {
    return freshVector();
  } catch (const std::exception& e) {
    KV_LOG_ERROR("[%s] no fresh vector: %s", identifier_.c_str(), e.what());
    return std::nullopt;
  }
}

// A boolean is stored as one unwrapped byte, 1 for true and 0 for false.
Status StoreInstance::setBoolean(std::string_view key, bool value) {
  const std::uint8_t byte = value ? 1 : 0;
  return setValue(key, ValueSpec{std::span(&byte, 1), false});
}

// A number is stored as the 8 bytes of its double bit pattern, in the byte order storeU64 writes
// and decodeNumber reads back.
Status StoreInstance::setNumber(std::string_view key, double value) {
  std::uint8_t bytes[8];
  storeU64(bytes, std::bit_cast<std::uint64_t>(value));
  return setValue(key, ValueSpec{std::span(bytes, 8), false});
}

// Strings and buffers are stored wrapped, and their reads undo this with decodeWrapped.
Status StoreInstance::setString(std::string_view key, std::string_view utf8) {
  return setValue(key, ValueSpec{asBytes(utf8), true});
}

Status StoreInstance::setBuffer(std::string_view key, std::span<const std::uint8_t> bytes) {
  return setValue(key, ValueSpec{bytes, true});
}

// Raw values are stored exactly as given, and getRaw returns them without unwrapping.
Status StoreInstance::setRaw(std::string_view key, std::span<const std::uint8_t> value) {
  // An empty value would read as a deletion.
  if (value.empty()) return Status::InvalidArgument("an empty raw value cannot be stored");
  return setValue(key, ValueSpec{value, false});
}

// Fast path for the common case of a held lock; the message building is kept in the cold
// lockRefusal.
Status StoreInstance::lockFailure(const ScopedProcessLock& lock, const char* operation) const {
  if (lock.held()) [[likely]] return Status::OK();
  return lockRefusal(lock, operation);
}

// Adds the store's identifier, the operation and the meta file path to the lock's own status, then
// logs it.
[[gnu::noinline, gnu::cold]] Status StoreInstance::lockRefusal(const ScopedProcessLock& lock,
                                                               const char* operation) const {
  Status status = lock.status().withContext("[" + identifier_ + "] " + operation + " failed, the process lock on [" +
                                            metaFile_.path() + "] could not be taken");
  KV_LOG_ERROR("%s", status.message().c_str());
  return status;
}

// Writing needs a successful load, no earlier flush failure, content that decoded, and both files
// open.
Status StoreInstance::checkWritable(const char* operation) const {
  if (loadStatus_.ok() && stickyError_.ok() && !decodeFailed_ && dataLog_.valid() && metaFile_.valid()) [[likely]] {
    return Status::OK();
  }
  return writeRefusal(operation);
}

// Causes are reported in a fixed order: a load failure first, then a kept flush failure, then a
// decode failure, then a closed file. For a closed file it names the data file when that is the
// invalid one and otherwise the meta file, with EBADF.
[[gnu::noinline, gnu::cold]] Status StoreInstance::writeRefusal(const char* operation) const {
  Status status;
  const std::string prefix = "[" + identifier_ + "] " + operation;
  if (!loadStatus_.ok()) {
    status = loadStatus_.withContext(prefix + " failed, the store could not be loaded");
  } else if (!stickyError_.ok()) {
    status = Status::Refused(prefix + " refused: a flush failed earlier (" + stickyError_.message() +
                             "); open the store again to write");
  } else if (decodeFailed_) {
    status = Status::Refused(prefix + " refused: the content verified but did not decode; clear the store to write again");
  } else if (!dataLog_.valid() || !metaFile_.valid()) {
    status = Status::IoError(operation, dataLog_.valid() ? metaFile_.path() : dataLog_.path(), EBADF);
  }
  if (!status.ok()) KV_LOG_ERROR("%s", status.message().c_str());
  return status;
}

// An empty key is rejected before any lock is taken. The reload's result is ignored here because
// checkWritable reports a failed load.
Status StoreInstance::setValue(std::string_view key, const ValueSpec& value) {
  if (key.empty()) return Status::InvalidArgument("an empty key cannot be stored");
  const Scope scope(*this, Access::kWrite, "set");
  if (!scope.held()) return scope.status();
  (void)reloadIfChanged();
  if (Status writable = checkWritable("set"); !writable.ok()) return writable;
  RecordValue stored = value;
  // With key expiry on, every set stores a stamp of 0, so the value never expires.
  if (expiryOn_) stored.stamp = 0;  // never expires
  const RecordShape shape = shapeOf(key, stored);
  // Bounds on the record: the header and key length, a value length under 2^31, and the whole
  // record fitting in the content space after the data file header.
  if (shape.headerLength > kMaxHeaderLength || key.size() > kMaxHeaderLength ||
      shape.valueLength > 0x7fffffffu || shape.length > kMaxContent - format::kHeaderSize) {
    Status status = Status::InvalidArgument("[" + identifier_ + "] record of key length " +
                                            std::to_string(key.size()) + " and value length " +
                                            std::to_string(shape.valueLength) + " exceeds the supported size");
    KV_LOG_ERROR("%s", status.message().c_str());
    return status;
  }
  const std::size_t count = index_.size();
  // In a single-process store the content is rewritten from its start instead of appended to when
  // the record would leave nothing else live. Examples are a store whose only key is this one, or
  // an empty index over content of nonzero length, such as one holding only deletions.
  const bool alone = !multiProcess_ && ((count == 1 && index_.contains(key)) || (count == 0 && dataLog_.actualSize() != 0));
  Status written = alone ? rewriteFromStart(key, stored) : append(key, stored);
  if (!written.ok()) return written;
  // Marks the content as changed since the last write-back.
  writtenBack_ = false;
  return Status::OK();
}

// Deleting an empty key succeeds without locking. A failed reload is answered with checkWritable's
// refusal for "delete".
Status StoreInstance::remove(std::string_view key) {
  if (key.empty()) return Status::OK();
  const Scope scope(*this, Access::kWrite, "delete");
  if (!scope.held()) return scope.status();
  if (Status loaded = reloadIfChanged(); !loaded.ok()) return checkWritable("delete");
  return removeLocked(key);
}

Status StoreInstance::removeKeys(std::span<const std::string_view> keys) {
  const Scope scope(*this, Access::kWrite, "delete");
  if (!scope.held()) return scope.status();
  if (Status loaded = reloadIfChanged(); !loaded.ok()) return checkWritable("delete");
  // A single key takes the same path as remove().
  if (keys.size() == 1) return keys[0].empty() ? Status::OK() : removeLocked(keys[0]);
  if (Status writable = checkWritable("delete"); !writable.ok()) return writable;
  bool anyPresent = false;
  // When none of the keys is present nothing is written and the call succeeds.
  for (std::string_view key : keys) anyPresent = anyPresent || index_.contains(key);
  if (!anyPresent) return Status::OK();
  // Several keys are dropped from the index and the store is written back in one pass, instead of
  // one deletion record being appended per key.
  for (std::string_view key : keys) index_.erase(key);
  writtenBack_ = false;
  Status compacted = compact(false);
  // A write-back that failed left the content as it was: the keys are read
  // from it again.
  if (!compacted.ok()) dropCache(false);
  return compacted;
}

// Clears under the write scope without first reloading what other processes wrote.
Status StoreInstance::clearAll() {
  const Scope scope(*this, Access::kWrite, "clear");
  if (!scope.held()) return scope.status();
  return clearAllLocked(false);
}

Status StoreInstance::sync(bool wait) {
  // The files are flushed whoever wrote them (another process of a
  // multi-process store, or this one before its mapping was dropped): the
  // store takes in the files as they are first, for mappings over all of them.
  const Scope scope(*this, Access::kWrite, "sync");
  if (!scope.held()) return scope.status();
  (void)reloadIfChanged();
  return syncLocked(wait);
}

Status StoreInstance::flushFile(DataLog& file, bool wait) { return keepFlushFailure(file.flush(wait)); }

Status StoreInstance::flushFile(MetaFile& file, bool wait) { return keepFlushFailure(file.flush(wait)); }

// Only the first flush failure is kept. Once kept, checkWritable refuses every later write until
// the store is opened again, and later failures are returned but do not replace it.
Status StoreInstance::keepFlushFailure(Status flushed) {
  if (!flushed.ok() && stickyError_.ok()) {
    stickyError_ = flushed;
    KV_LOG_ERROR("[%s] refuses writes from now on until it is opened again: %s", identifier_.c_str(),
                 flushed.message().c_str());
  }
  return flushed;
}

// A kept flush failure, a pending load or a closed file ends the sync with checkWritable's
// refusal, before anything is flushed.
Status StoreInstance::syncLocked(bool wait) {
  KV_LOG_INFO("[%s] sync requested, wait %d", identifier_.c_str(), wait ? 1 : 0);
  if (!stickyError_.ok()) return checkWritable("sync");
  ScopedProcessLock exclusive(exclusiveLock_);
  if (needsLoad_ || !dataLog_.valid() || !metaFile_.valid()) return checkWritable("sync");
  // Both files are flushed even when the first fails.
  Status data = flushFile(dataLog_, wait);
  Status meta = flushFile(metaFile_, wait);
  // When both flushes fail, the data file's failure is the one returned.
  return data.ok() ? meta : data;
}

// Takes only the store mutex, not a process lock: the cipher state belongs to this instance.
bool StoreInstance::encrypted() {
  Lock lock(mutex_);
  return stream_.active();
}

// Without expiry the whole stored value is the payload. With expiry the payload is everything
// before the last kExpireStampSize bytes, which hold the stamp. A stamp of 0 never expires, and a
// stamp equal to the current second already counts as expired.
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

// The returned span points into the store's content, so it is only good while the caller's lock is
// held and no reload has run.
std::optional<std::span<const std::uint8_t>> StoreInstance::storedValue(std::string_view key) {
  if (key.empty() || !dataLog_.valid()) return std::nullopt;
  return index_.findValue(key);
}

// An expired value is deleted and the key is looked up again after a reload. A read therefore
// returns a value that another process wrote in between, and reports the key missing otherwise.
std::optional<std::span<const std::uint8_t>> StoreInstance::findValue(std::string_view key) {
  auto stored = storedValue(key);
  if (!stored) return std::nullopt;
  StampedValue value = splitStamp(*stored);
  if (value.missing) return std::nullopt;
  if (value.expired) {
    deleteExpired(key);
    // While the exclusive lock was taken and given back (neither is atomic)
    // another process may have written the key anew.
    if (!reloadIfChanged().ok()) return std::nullopt;
    stored = storedValue(key);
    if (!stored) return std::nullopt;
    value = splitStamp(*stored);
    if (value.missing || value.expired) return std::nullopt;
  }
  return value.payload;
}

// Failures here are silent: a refused lock or a failed reload leaves the key in place, and
// findValue still reports it missing.
void StoreInstance::deleteExpired(std::string_view key) {
  // The steps of remove(): the exclusive lock, then what other processes wrote
  // while it was taken (taking it from a shared hold may let a writer in
  // between), then a second look at the key before the deletion is appended at
  // the content's true end.
  const std::string copy(key);
  ScopedProcessLock exclusive(exclusiveLock_);
  if (!lockFailure(exclusive, "deleting an expired key").ok()) return;
  if (!reloadIfChanged().ok()) return;
  const auto stored = storedValue(copy);
  if (!stored) return;
  const StampedValue value = splitStamp(*stored);
  // Another process may have written the key anew with a later or zero stamp, in which case it is
  // kept.
  if (!value.expired) return;
  KV_LOG_INFO("[%s] deleting an expired key, due date %u", identifier_.c_str(), value.expiresAt);
  (void)removeLocked(copy);
}

namespace {
// The decode lambda runs inside recordStep under the label "decode fail", and the result is set
// only if the lambda finishes.
template <class T, class Decode>
std::optional<T> decodeValue(std::optional<std::span<const std::uint8_t>> bytes, Decode&& decode) {
  if (!bytes) return std::nullopt;
  std::optional<T> value;
  (void)recordStep("decode fail", [&] { value = decode(*bytes); });
  return value;
}
}  // namespace

// Each read takes the shared scope and reloads. A failed lock gives std::nullopt, the same answer
// as a missing key.
std::optional<bool> StoreInstance::getBoolean(std::string_view key) {
  const Scope scope(*this, Access::kRead, "read");
  if (!scope.held()) return std::nullopt;
  (void)reloadIfChanged();
  return decodeValue<bool>(findValue(key), [](auto b) { return decodeBoolean(b); });
}

std::optional<double> StoreInstance::getNumber(std::string_view key) {
  const Scope scope(*this, Access::kRead, "read");
  if (!scope.held()) return std::nullopt;
  (void)reloadIfChanged();
  return decodeValue<double>(findValue(key), [](auto b) { return decodeNumber(b); });
}

std::optional<std::string> StoreInstance::getString(std::string_view key) {
  const Scope scope(*this, Access::kRead, "read");
  if (!scope.held()) return std::nullopt;
  (void)reloadIfChanged();
  auto text = decodeValue<std::string>(findValue(key), [](auto b) {
    auto wrapped = decodeWrapped(b);
    return std::string(reinterpret_cast<const char*>(wrapped.data()), wrapped.size());
  });
  // A stored string that is not valid UTF-8 reads as missing.
  if (text && !isValidUtf8(*text)) return std::nullopt;
  return text;
}

std::optional<std::vector<std::uint8_t>> StoreInstance::getBuffer(std::string_view key) {
  const Scope scope(*this, Access::kRead, "read");
  if (!scope.held()) return std::nullopt;
  (void)reloadIfChanged();
  return decodeValue<std::vector<std::uint8_t>>(findValue(key), [](auto b) {
    auto wrapped = decodeWrapped(b);
    return std::vector<std::uint8_t>(wrapped.begin(), wrapped.end());
  });
}

// The unwrapped bytes are a span into the content, copied into *value while the shared lock is
// still held. On a miss *value is left unchanged.
bool StoreInstance::getBuffer(std::string_view key, std::string* value) {
  const Scope scope(*this, Access::kRead, "read");
  if (!scope.held()) return false;
  (void)reloadIfChanged();
  const auto bytes = decodeValue<std::span<const std::uint8_t>>(findValue(key), [](auto b) { return decodeWrapped(b); });
  if (!bytes) return false;
  value->assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return true;
}

// Returns the stored bytes as set with setRaw, with the expire stamp removed when expiry is on.
std::optional<std::vector<std::uint8_t>> StoreInstance::getRaw(std::string_view key) {
  const Scope scope(*this, Access::kRead, "read");
  if (!scope.held()) return std::nullopt;
  (void)reloadIfChanged();
  auto bytes = findValue(key);
  if (!bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

bool StoreInstance::contains(std::string_view key) {
  const Scope scope(*this, Access::kRead, "contains");
  if (!scope.held()) return false;
  (void)reloadIfChanged();
  if (key.empty() || !dataLog_.valid() || !index_.contains(key)) return false;
  // Without expiry, membership in the index is the whole answer.
  if (!expiryOn_) return true;
  // The stamp is read like a value; an expired key is deleted as by remove().
  return findValue(key).has_value();
}

// Returns an empty list when the lock cannot be taken or the data file is not open.
std::vector<std::string> StoreInstance::allKeys() {
  std::vector<std::string> keys;
  const Scope scope(*this, Access::kRead, "listing keys");
  if (!scope.held()) return keys;
  (void)reloadIfChanged();
  if (!dataLog_.valid()) return keys;
  keys.reserve(index_.size());
  const StoreIndex::Wipe wipe{index_};
  index_.forEachRecord([&](const StoreIndex::Record& record) { keys.emplace_back(record.key); });
  return keys;
}

std::size_t StoreInstance::count() {
  const Scope scope(*this, Access::kRead, "count");
  if (!scope.held()) return 0;
  (void)reloadIfChanged();
  // Counts the keys in the index and needs no value to be read.
  return dataLog_.valid() ? index_.size() : 0;
}

std::size_t StoreInstance::actualSize() {
  const Scope scope(*this, Access::kRead, "actualSize");
  if (!scope.held()) return 0;
  (void)reloadIfChanged();
  // The content length the data file records, as opposed to fileSize, which is the data file's
  // full size on disk.
  return dataLog_.actualSize();
}

std::size_t StoreInstance::fileSize() {
  const Scope scope(*this, Access::kRead, "fileSize");
  if (!scope.held()) return 0;
  (void)reloadIfChanged();
  return dataLog_.size();
}

MetaRecord StoreInstance::metaRecord() {
  const Scope scope(*this, Access::kRead, "metaRecord");
  // When the lock cannot be taken, the meta record is still returned, as last loaded and without a
  // reload.
  if (!scope.held()) return metaFile_.record();
  (void)reloadIfChanged();
  return metaFile_.record();
}

// Takes only the mutex: the counters are kept per instance.
StoreInstance::Counters StoreInstance::counters() {
  const Lock lock(mutex_);
  return counters_;
}

// Reports true when the lock cannot be taken. Otherwise it reports only a failed decode, not a
// failed load or a kept flush failure, which checkWritable also refuses.
bool StoreInstance::writesRefused() {
  const Scope scope(*this, Access::kRead, "writesRefused");
  if (!scope.held()) return true;
  (void)reloadIfChanged();
  return decodeFailed_;
}

}  // namespace quorvi::kvstore
